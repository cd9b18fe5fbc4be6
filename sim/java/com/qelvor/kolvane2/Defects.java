package com.qelvor.kolvane2;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The faults the simulated phone can be given (kolvane-phone --defect
 * NAME[=VALUE]), one row each: a unit with that one fault. A row says where
 * the fault sits and what it does there. The places that play a fault ask
 * {@link #on} or {@link #value} by name; a fault in the Java answers that is
 * just a changed answer is the row's own {@code answers} and is played by the
 * peer in one place; a fault beneath the probes (a device node, a kernel file,
 * the lights module, the NV item) is set up once at start. A fault only a
 * person can see changes nothing on the wire: its row names the prompt of
 * factory.seq that person would fail. A fault only a fixture measures (the
 * supply's current, the RF tester's power) changes nothing on the wire either:
 * the phone shows it in the state its position's fixtures read
 * (PhoneMain.fixtureState), so only an exec step catches it.
 */
final class Defects {
    /** A usage error: an unknown name, a bad value, a value out of its range. */
    static final class BadDefect extends Exception {
        private static final long serialVersionUID = 1L;

        BadDefect(String message) {
            super(message);
        }
    }

    /** The command groups of the factory sequence. */
    enum Group {
        SERVICE("service"),
        DISPLAY("display"),
        CAMERA("camera"),
        SENSORS("sensors"),
        KEYS("keys"),
        AUDIO("audio"),
        WIRELESS("wireless"),
        FILES("files"),
        FIXTURE("fixture");

        final String word;

        Group(String word) {
            this.word = word;
        }
    }

    /** How a fault beneath the probes is set up. */
    enum Beneath {
        NONE,
        MISSING,  // the paths are not there
        NO_OPEN,  // the path is there, every open of it fails
        REJECT,   // the path's request fails
        REPLY,    // the path's request answers 16-bit words, the value first
        FILE,     // the kernel file holds this text (%d: the value)
        NO_LIGHT, // the lights module has no light of this name
        NV_BLANK  // NV item 114 holds nothing
    }

    /** A fault's size: an integer from min to max in unit, def when not given. */
    static final class Range {
        final long def;
        final long min;
        final long max;
        final String unit;

        Range(long def, long min, long max, String unit) {
            this.def = def;
            this.min = min;
            this.max = max;
            this.unit = unit;
        }
    }

    static final class Defect {
        final String name;
        final Group group;
        final String about;
        final Range range;     // null: takes no value
        final String prompt;   // what a person sees wrong: a prompt of factory.seq, or null
        final String answers;  // the peer method whose answer the fault replaces, or null
        final Integer answer;  // that answer; null: the fault's value
        final Beneath beneath;
        final String[] paths;  // or the light's name; FILE: the path and its text
        final long[] requests; // REJECT: those refused; REPLY: the one answered
        final int[] words;     // REPLY: the words after the value

        private Defect(String name, Group group, String about, Range range, String prompt,
                String answers, Integer answer, Beneath beneath, String[] paths, long[] requests,
                int[] words) {
            this.name = name;
            this.group = group;
            this.about = about;
            this.range = range;
            this.prompt = prompt;
            this.answers = answers;
            this.answer = answer;
            this.beneath = beneath;
            this.paths = paths;
            this.requests = requests;
            this.words = words;
        }
    }

    // The prompts of factory.seq a person fails on a unit with a fault only a person sees.
    private static final String SEE_RED = "Is the whole screen red";
    private static final String SEE_LED = "Is the indicator LED lit red";
    private static final String SEE_FLASH = "Is the camera flash lit?";
    private static final String FEEL_VIBRATOR = "Does the phone vibrate?";
    private static final String HEAR_TONE = "Do you hear the test tone";

    // The requests of the drivers, as the probes send them.
    private static final long PROXIMITY_READ = 0x8002A132L;
    private static final long PROXIMITY_TYPE = 0x8014A12FL;
    private static final long LIGHT_READ = 0x8002A133L;
    private static final long GYRO_DATA = 0x8002A122L;
    private static final long CAMERA_SENSOR = 0x80046D01L;

    private static final List<Defect> TABLE = List.of(
        // The service: what the application reads about its unit when it starts.
        beneath("board-id-blank", Group.SERVICE,
            "/proc/app_info has no board_id: the test service does not start",
            null, Beneath.FILE, "/proc/app_info", "vendor\nkolvane\n"),
        beneath("nv-item-blank", Group.SERVICE,
            "NV item 114 (the unit's factory record) is erased: the test service does not start",
            null, Beneath.NV_BLANK),
        // Display and lights, and the vibrator: what a person sees and feels.
        seen("display-red-missing", Group.DISPLAY, "the screen shows no red", SEE_RED),
        answers("touch-panel-fails", Group.DISPLAY,
            "the touch panel's test answers a failure", "GetScreenTestResult", 1),
        answers("backlight-dead", Group.DISPLAY,
            "the LCD backlight does not come on", "TurnOnLCDBackLight", 1),
        seen("indicator-led-dark", Group.DISPLAY, "the indicator LED does not light", SEE_LED),
        new Defect("lights-module-no-led", Group.DISPLAY,
            "the lights module has no notification light: the indicator stays dark",
            null, SEE_LED, null, null, Beneath.NO_LIGHT, new String[] {"notifications"}, null,
            null),
        seen("vibrator-still", Group.DISPLAY, "the vibrator does not move", FEEL_VIBRATOR),
        // Camera and flash.
        beneath("camera-missing", Group.CAMERA,
            "the main camera's device nodes are not there: the camera does not open",
            null, Beneath.MISSING, "/dev/msm_camera/config0", "/dev/msm_camera/msm_camera0",
            "/dev/video1"),
        request("camera-sensor-silent", Group.CAMERA,
            "the main camera's sensor does not say its name: the camera does not open",
            null, Beneath.REJECT, "/dev/msm_camera/msm_camera0", CAMERA_SENSOR),
        answers("camera-capture-fails", Group.CAMERA, "a capture fails", "CaptureImage", 1),
        valued("camera-pixel-wrong", Group.CAMERA,
            "the camera says it takes pictures of VALUE megapixels", "GetCameraSupportPixel",
            new Range(5, 0, 64, "megapixel")),
        beneath("flash-led-missing", Group.CAMERA,
            "the flash LED's device /dev/qv_led is not there: the flash does not turn on",
            null, Beneath.MISSING, "/dev/qv_led"),
        seen("flash-dark", Group.CAMERA, "the camera flash does not light", SEE_FLASH),
        // Sensors.
        valued("ir-stuck", Group.SENSORS, "the IR sensor reads VALUE, whatever is before it",
            "GetIRValue", new Range(0, 0, 1023, "count")),
        request("light-sensor-dark", Group.SENSORS,
            "the light sensor's driver refuses its reading: it reads nothing",
            null, Beneath.REJECT, "/dev/light", LIGHT_READ),
        request("proximity-silent", Group.SENSORS,
            "the proximity sensor's driver refuses every request: no reading, no type",
            null, Beneath.REJECT, "/dev/proximity", PROXIMITY_READ, PROXIMITY_TYPE),
        beneath("proximity-missing", Group.SENSORS,
            "the proximity sensor's device /dev/proximity is not there",
            null, Beneath.MISSING, "/dev/proximity"),
        beneath("compass-missing", Group.SENSORS,
            "the compass's devices are not there: it neither calibrates nor reads",
            null, Beneath.MISSING, "/dev/compass_aot", "/dev/akm8973_aot"),
        valued("orientation-tilted", Group.SENSORS,
            "the orientation sensor reads a pitch of VALUE on a level fixture",
            "GetSensorData_Orientation_Y", new Range(45, -180, 180, "degree")),
        valued("magnetic-saturated", Group.SENSORS, "the magnetic sensor's X axis reads VALUE",
            "GetSensorData_Magnetic_X", new Range(2000, -5000, 5000, "microtesla")),
        valued("accelerometer-stuck", Group.SENSORS,
            "the accelerometer's Z axis reads VALUE, not the fixture's 1 g",
            "GetSensorData_Accelerometer_Z", new Range(0, -4000, 4000, "milli-g")),
        beneath("gyroscope-unopened", Group.SENSORS,
            "the gyroscope's device /dev/gyro does not open",
            null, Beneath.NO_OPEN, "/dev/gyro"),
        new Defect("gyroscope-offset", Group.SENSORS,
            "the gyroscope's driver reads VALUE on its X axis at rest",
            new Range(500, -32768, 32767, "count"), null, null, null, Beneath.REPLY,
            new String[] {"/dev/gyro"}, new long[] {GYRO_DATA}, new int[] {20, 30}),
        // Keys and battery.
        valued("key-missing", Group.KEYS, "the key with scan code VALUE never arrives",
            null, new Range(116, 1, 767, "scan code")),
        answers("slide-open", Group.KEYS, "the slide switch reads open on a closed phone",
            "GetSlipState", 1),
        new Defect("battery-hot", Group.KEYS, "the battery's temperature file reads VALUE",
            new Range(600, -400, 1200, "0.1 degC"), null, null, null, Beneath.FILE,
            new String[] {"/sys/class/power_supply/battery/temp", "%d\n"}, null, null),
        beneath("battery-file-missing", Group.KEYS,
            "the battery's temperature file is not there: no battery result",
            null, Beneath.MISSING, "/sys/class/power_supply/battery/temp"),
        // Audio, FM and volume.
        valued("max-volume-wrong", Group.AUDIO, "the phone says its greatest volume is VALUE",
            "GetMaxVolume", new Range(7, 0, 100, "step")),
        answers("volume-stuck", Group.AUDIO, "a volume set does not change it", "SetVolume", 1),
        answers("music-fails", Group.AUDIO, "the test tone does not play", "PlayMusic", 1),
        seen("speaker-silent", Group.AUDIO, "the loudspeaker gives no sound", HEAR_TONE),
        answers("fm-no-station", Group.AUDIO, "the FM radio finds no station",
            "FMSearchFrequency", 1),
        // Wireless.
        answers("wifi-no-connect", Group.WIRELESS, "Wi-Fi does not connect to the access point",
            "ConnectTOAP", 1),
        valued("wifi-weak", Group.WIRELESS,
            "Wi-Fi connects with its signal at VALUE (a weak antenna)",
            null, new Range(-85, -120, 0, "dBm")),
        played("bluetooth-target-missing", Group.WIRELESS,
            "Bluetooth discovery never finds the target"),
        valued("bluetooth-slow", Group.WIRELESS,
            "Bluetooth discovery finds the target VALUE after it starts",
            null, new Range(30000, 0, 600000, "ms")),
        new Defect("nfc-dead", Group.WIRELESS,
            "the NFC chip's self-test file reads nfc_error: no NFC state",
            null, null, null, null, Beneath.FILE, new String[] {"/proc/pn544/pn544_mmi",
                "nfc_error\n"}, null, null),
        // Files.
        played("storage-flips-byte", Group.FILES,
            "the storage flips one byte of every file it is sent"),
        played("storage-full", Group.FILES, "the storage is full: no write succeeds"),
        // What the position's fixtures measure: the supply's currents, the RF tester's power.
        valued("charge-current-low", Group.FIXTURE,
            "the charger takes only VALUE from the supply (a weak charge path)",
            null, new Range(180, 0, 3000, "mA")),
        valued("current-draw-high", Group.FIXTURE,
            "the phone draws VALUE from the supply at rest (a leak)",
            null, new Range(240, 0, 3000, "mA")),
        valued("tx-power-low", Group.FIXTURE,
            "the radio transmits at VALUE (a weak power amplifier)",
            null, new Range(12, -30, 40, "dBm")));

    private static Defect seen(String name, Group group, String about, String prompt) {
        return new Defect(name, group, about, null, prompt, null, null, Beneath.NONE, null, null,
                null);
    }

    // Played where the phone asks for it by name.
    private static Defect played(String name, Group group, String about) {
        return valued(name, group, about, null, null);
    }

    private static Defect answers(String name, Group group, String about, String method,
            int answer) {
        return new Defect(name, group, about, null, null, method, answer, Beneath.NONE, null,
                null, null);
    }

    // A fault with a value: the method's answer (null: played where asked for by name).
    private static Defect valued(String name, Group group, String about, String method,
            Range range) {
        return new Defect(name, group, about, range, null, method, null, Beneath.NONE, null,
                null, null);
    }

    private static Defect beneath(String name, Group group, String about, Range range,
            Beneath how, String... paths) {
        return new Defect(name, group, about, range, null, null, null, how, paths, null, null);
    }

    private static Defect request(String name, Group group, String about, Range range,
            Beneath how, String path, long... requests) {
        return new Defect(name, group, about, range, null, null, null, how, new String[] {path},
                requests, null);
    }

    /** The phone's faults: none until kolvane-phone names some. */
    private static volatile Defects active = new Defects(new LinkedHashMap<>());

    private final Map<String, Long> given;  // name to value (0 for one without)

    private Defects(Map<String, Long> given) {
        this.given = given;
    }

    static List<Defect> table() {
        return TABLE;
    }

    static Defects active() {
        return active;
    }

    static void use(Defects d) {
        active = d;
    }

    static Defect find(String name) {
        for (Defect d : TABLE) {
            if (d.name.equals(name)) {
                return d;
            }
        }
        return null;
    }

    /**
     * The faults of --defect NAME[=VALUE] arguments, in order. One named again
     * takes the later; each such name is told once on warnings.
     */
    static Defects parse(List<String> arguments, List<String> warnings) throws BadDefect {
        Map<String, Long> given = new LinkedHashMap<>();
        List<String> repeated = new ArrayList<>();
        for (String argument : arguments) {
            int eq = argument.indexOf('=');
            String name = eq < 0 ? argument : argument.substring(0, eq);
            Defect d = find(name);
            if (d == null) {
                throw new BadDefect("unknown defect " + name
                        + " (kolvane-phone --defects lists them)");
            }
            long value = 0;
            if (eq >= 0) {
                String text = argument.substring(eq + 1);
                if (d.range == null) {
                    throw new BadDefect("defect " + name + " takes no value, got " + argument);
                }
                try {
                    value = Long.parseLong(text);
                } catch (NumberFormatException e) {
                    throw new BadDefect(
                            "defect " + name + " takes a whole number, got " + argument);
                }
                if (value < d.range.min || value > d.range.max) {
                    throw new BadDefect("defect " + name + "=" + text + " is out of its range "
                            + d.range.min + ".." + d.range.max + " " + d.range.unit);
                }
            } else if (d.range != null) {
                value = d.range.def;
            }
            if (given.containsKey(name) && !repeated.contains(name)) {
                repeated.add(name);
            }
            given.remove(name);
            given.put(name, value);
        }
        for (String name : repeated) {
            warnings.add("--defect " + name + " given more than once: the last, "
                    + new Defects(given).describe(name) + ", stands");
        }
        return new Defects(given);
    }

    boolean on(String name) {
        return given.containsKey(name);
    }

    /** The value of a fault that is on; its default when given without one. */
    long value(String name) {
        Long v = given.get(name);
        if (v == null) {
            throw new IllegalStateException("defect " + name + " is not on");
        }
        return v;
    }

    /** NAME, or NAME=VALUE for one with a value. */
    String describe(String name) {
        return find(name).range == null ? name : name + "=" + given.get(name);
    }

        Iterable<String> names() {
        return Collections.unmodifiableSet(given.keySet());
    }

    /** What a fault that is on makes the peer's method answer, or null: its own answer. */
    Integer answer(String method) {
        for (Map.Entry<String, Long> e : given.entrySet()) {
            Defect d = find(e.getKey());
            if (method.equals(d.answers)) {
                return d.answer != null ? d.answer : (int) (long) e.getValue();
            }
        }
        return null;
    }

    /** Sets up beneath the probes what the faults that are on put there. */
    void applyBeneath() {
        for (Map.Entry<String, Long> e : given.entrySet()) {
            Defect d = find(e.getKey());
            long value = e.getValue();
            switch (d.beneath) {
                case NONE:
                    break;
                case MISSING:
                    for (String p : d.paths) {
                        remove(p);
                    }
                    break;
                case NO_OPEN:
                    for (String p : d.paths) {
                        failOpens(p);
                    }
                    break;
                case REJECT:
                    for (long r : d.requests) {
                        reject(d.paths[0], r);
                    }
                    break;
                case REPLY: {
                    int[] words = new int[1 + d.words.length];
                    words[0] = (int) value;
                    System.arraycopy(d.words, 0, words, 1, d.words.length);
                    reply16(d.paths[0], d.requests[0], words);
                    break;
                }
                case FILE:
                    file(d.paths[0], d.paths[1].replace("%d", Long.toString(value)));
                    break;
                case NO_LIGHT:
                    noLight(d.paths[0]);
                    break;
                case NV_BLANK:
                    blankNv();
                    break;
                default:
                    throw new IllegalStateException("defect " + d.name);
            }
        }
    }

    /** kolvane-phone --defects: a line each. */
    static String listing() {
        StringBuilder out = new StringBuilder();
        int width = 0;
        for (Defect d : TABLE) {
            width = Math.max(width, head(d).length());
        }
        for (Defect d : TABLE) {
            String head = head(d);
            out.append(head).append(" ".repeat(width - head.length() + 2))
                    .append(String.format("%-8s  ", d.group.word)).append(d.about);
            if (d.range != null) {
                out.append(" (default ").append(d.range.def).append(')');
            }
            if (d.prompt != null) {
                out.append("; fails the prompt \"").append(d.prompt).append("...\"");
            }
            out.append('\n');
        }
        return out.toString();
    }

    private static String head(Defect d) {
        return d.range == null ? d.name
                : d.name + "=" + d.range.min + ".." + d.range.max + " " + d.range.unit;
    }

    /** kolvane-phone --defects --json: an array, an object a fault. */
    static String json() {
        StringBuilder out = new StringBuilder("[\n");
        for (int i = 0; i < TABLE.size(); i++) {
            Defect d = TABLE.get(i);
            out.append("  {\"name\": ").append(quote(d.name))
                    .append(", \"group\": ").append(quote(d.group.word))
                    .append(", \"about\": ").append(quote(d.about))
                    .append(", \"value\": ");
            if (d.range == null) {
                out.append("null");
            } else {
                out.append("{\"default\": ").append(d.range.def)
                        .append(", \"min\": ").append(d.range.min)
                        .append(", \"max\": ").append(d.range.max)
                        .append(", \"unit\": ").append(quote(d.range.unit)).append('}');
            }
            out.append(", \"prompt\": ").append(d.prompt == null ? "null" : quote(d.prompt))
                    .append(i + 1 < TABLE.size() ? "},\n" : "}\n");
        }
        return out.append("]\n").toString();
    }

    private static String quote(String s) {
        StringBuilder q = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            switch (c) {
                case '"': q.append("\\\""); break;
                case '\\': q.append("\\\\"); break;
                case '\n': q.append("\\n"); break;
                default:
                    if (c < 0x20) {
                        q.append(String.format("\\u%04x", (int) c));
                    } else {
                        q.append(c);
                    }
            }
        }
        return q.append('"').toString();
    }

    // The simulated drivers, kernel files, lights module and NV item, through the phone's native.
    private static native void remove(String path);
    private static native void failOpens(String path);
    private static native void reject(String path, long request);
    private static native void reply16(String path, long request, int[] words);
    private static native void file(String path, String content);
    private static native void noLight(String name);
    private static native void blankNv();
}
