package com.qelvor.kolvane2;

import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * kolvane-phone: the stand-in test application with automation on. It loads
 * libkolvane.so, binds a PhonePeer through initMMIInterface and serves the
 * diag link until it is stopped (SIGINT or SIGTERM: closeAutomation, then exit).
 *
 * <p>Usage: PhoneMain --sandbox DIR [--keys FILE] [--timing FILE] [--fixture FILE]
 * [--defect NAME[=VALUE]]... [--library PATH], or PhoneMain --defects [--json]: the faults it
 * can be given.
 */
public final class PhoneMain {
    private PhoneMain() {
    }

    // What a good unit shows its position's fixtures.
    static final long CURRENT_DRAW_MA = 95;
    static final long CHARGE_CURRENT_MA = 500;
    static final long TX_POWER_DBM = 20;

    /** The current draw, charge current and transmit power a unit with these faults shows. */
    static long[] fixtureState(Defects d) {
        return new long[] {
            d.on("current-draw-high") ? d.value("current-draw-high") : CURRENT_DRAW_MA,
            d.on("charge-current-low") ? d.value("charge-current-low") : CHARGE_CURRENT_MA,
            d.on("tx-power-low") ? d.value("tx-power-low") : TX_POWER_DBM};
    }

    public static void main(String[] argv) throws Exception {
        String sandbox = null;
        String keys = null;
        String timingFile = null;
        String fixture = null;
        String library = System.getProperty("kolvane.library");
        List<String> defectSpecs = new ArrayList<>();
        boolean listDefects = false;
        boolean json = false;
        for (int i = 0; i < argv.length; i++) {
            String a = argv[i];
            if (a.equals("--defects")) {
                listDefects = true;
                continue;
            }
            if (a.equals("--json")) {
                json = true;
                continue;
            }
            if (i + 1 >= argv.length) {
                usage("missing value after " + a);
            }
            switch (a) {
                case "--sandbox": sandbox = argv[++i]; break;
                case "--keys": keys = argv[++i]; break;
                case "--timing": timingFile = argv[++i]; break;
                case "--fixture": fixture = argv[++i]; break;
                case "--defect": defectSpecs.add(argv[++i]); break;
                case "--library": library = argv[++i]; break;
                default: usage("unknown option " + a);
            }
        }
        if (listDefects) {
            System.out.print(json ? Defects.json() : Defects.listing());
            System.out.flush();
            System.exit(0);
        }
        if (json) {
            usage("--json goes with --defects");
        }
        Defects defects = null;
        try {
            List<String> warnings = new ArrayList<>();
            defects = Defects.parse(defectSpecs, warnings);
            for (String w : warnings) {
                System.err.println("kolvane-phone: " + w);
            }
        } catch (Defects.BadDefect e) {
            usage(e.getMessage());
        }
        if (sandbox == null || library == null) {
            usage("--sandbox and the library path are required");
        }
        if (!java.nio.file.Files.isDirectory(Paths.get(sandbox))) {
            System.err.println("kolvane-phone: --sandbox " + sandbox + ": not an existing folder");
            System.exit(2);
        }
        if (keys != null) {
            // Fed while the phone runs, so read at every poll: checked once here, to the same bound.
            try {
                PhoneTiming.readBounded(Paths.get(keys));
            } catch (java.nio.file.NoSuchFileException e) {
                // Not written yet: it may be, while the phone runs.
            } catch (java.io.IOException e) {
                System.err.println("kolvane-phone: --keys " + keys + ": " + e.getMessage());
                System.exit(2);
            }
        }
        PhoneTiming timing = PhoneTiming.NONE;
        try {
            timing = timingFile == null ? timing : PhoneTiming.read(Paths.get(timingFile));
        } catch (PhoneTiming.BadFile e) {
            System.err.println("kolvane-phone: " + e.getMessage());
            System.exit(2);
        }

        Defects.use(defects);
        TestNativeInterface.load(library);
        PhonePeer peer = new PhonePeer(keys == null ? null : Paths.get(keys), timing);
        peer.useFiles(sandbox);
        TestNativeInterface natives = new TestNativeInterface();
        // The hook is there before the link is: a stop that comes as soon as the
        // phone answers still closes automation.
        CountDownLatch stopped = new CountDownLatch(1);
        // A file session belongs to one connection of the PC's.
        String phoneNative = System.getProperty("kolvane.phone.native");
        if (phoneNative != null) {
            System.load(phoneNative);
            watchClients(peer);
            SandboxIo.available = true;
            // Beneath the probes before the first command can reach them.
            defects.applyBeneath();
        }
        for (String name : defects.names()) {
            System.err.println("kolvane-phone: defect " + defects.describe(name));
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            natives.closeAutomation();
            // What the phone acknowledged is on disk before it goes.
            peer.abandonFiles();
            stopped.countDown();
            System.err.println("kolvane-phone: stopped");
        }));
        if (natives.initMMIInterface(peer) != 0) {
            System.err.println("kolvane-phone: could not attach to the diag service");
            System.exit(1);
        }
        if (phoneNative != null) {
            // Where the position's fixtures read it: before the station can start a run.
            long[] state = fixtureState(defects);
            String why = publishFixture(fixture, state[0], state[1], state[2]);
            if (why != null) {
                System.err.println("kolvane-phone: warning: no state for the fixtures: " + why);
            }
        }
        System.err.println("kolvane-phone: serving, files in " + sandbox);
        stopped.await();
    }

    /**
     * Writes what the position's fixtures measure (mA, mA, dBm) to path, or, when null, where
     * the phone's diag address puts it (sim/fixture/state.h). Null, or why it could not.
     */
    private static native String publishFixture(String path, long currentDraw, long chargeCurrent,
            long txPower);

    /** From now on, when the PC's connection goes, peer's open file is abandoned. */
    private static native void watchClients(SystemManager peer);

    private static void usage(String why) {
        System.err.println("kolvane-phone: " + why);
        System.err.println("usage: kolvane-phone [--addr HOST:PORT|pty] --sandbox DIR [--keys FILE]"
                + " [--timing FILE] [--fixture FILE] [--defect NAME[=VALUE]]...");
        System.err.println("       kolvane-phone --defects [--json]");
        System.exit(2);
    }
}
