package com.qelvor.kolvane2;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The Java side of the simulated phone: answers the automation calls as a
 * phone would. It remembers what was switched, keeps the volume between 0 and
 * GetMaxVolume, lets sensors drift, finds a Bluetooth device after a discovery,
 * and reads the pressed keys from a file that can be fed while it runs. With a
 * PhoneTiming, discovery, Wi-Fi, capture and the keys take the time it gives:
 * only a capture makes its caller wait, everything else is told by the clock.
 * What a real phone's application learns from its probes (the sensors' drivers,
 * the flash LED, the cameras, the battery and NFC files, the board and its NV
 * item) it asks the library's probes here too, so a fault beneath them shows
 * in its answers; the faults of Defects play where they are named.
 */
public class PhonePeer extends SystemManager {
    public static final int MAX_VOLUME = 15;
    // Locally administered, so no maker's prefix.
    public static final String FOUND_MAC = "02:1A:7D:DA:71:13";
    private static final int OK = 0;
    private static final int FAILED = 1;
    private static final int MAX_FLASH_LEVEL = 3;
    private static final int LIGHT_NOTIFICATIONS = 4;  // the lights probe's fifth light

    private final Path keysFile;
    private final PhoneTiming timing;
    private final Defects defects = Defects.active();
    // The library's natives: the probes the application's test screens call.
    private final TestNativeInterface probes = new TestNativeInterface();
    private int lights;  // the lights module's table, once opened
    private int volume = 7;
    private boolean backlight;
    private int backlightLevel = 128;
    private boolean indicator;
    private boolean keyboardLed;
    private boolean vibrator;
    private boolean flash;
    private boolean camera;
    private boolean wifi;
    private boolean bluetooth;
    private boolean nfc;
    private boolean fm;
    private int fmFrequency = 87500;
    private boolean discovered;
    private long discoveryStarted;
    private boolean keyTest;
    private long keyTestStarted;
    private int keysTaken;
    private boolean gravityTest;
    private final boolean[] sensors = new boolean[256];
    private String connectedSsid;
    private long connectStarted;
    private String searchedMac;
    private long tick;

    public PhonePeer(Path keysFile) {
        this(keysFile, PhoneTiming.NONE);
    }

    public PhonePeer(Path keysFile, PhoneTiming timing) {
        this.keysFile = keysFile;
        this.timing = timing;
        setRecording(false);
    }

    private static long now() {
        return System.nanoTime();
    }

    /** Whether delayMs (null: none) has passed since started, a System.nanoTime. */
    private static boolean after(long started, Long delayMs) {
        return delayMs == null || now() - started >= delayMs * 1_000_000L;
    }

    /** How long a discovery takes to find the target; null: at once. */
    private Long discoveryMs() {
        return defects.on("bluetooth-slow") ? Long.valueOf(defects.value("bluetooth-slow"))
                : timing.discoveryMs;
    }

    /** A discovery has run long enough to find the target. */
    private boolean found() {
        return discovered && !defects.on("bluetooth-target-missing")
                && after(discoveryStarted, discoveryMs());
    }

    private boolean connected() {
        return connectedSsid != null && after(connectStarted, timing.wifiConnectMs);
    }

    /** The camera takes its time outside the lock, so nothing else waits behind it. */
    @Override
    public int CaptureImage(int a) {
        int r = super.CaptureImage(a);
        if (r == OK && timing.captureMs != null) {
            try {
                Thread.sleep(timing.captureMs);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        return r;
    }

    /** A value that changes on every reading, as a real sensor's does. */
    private synchronized int drift(int base, int spread) {
        tick++;
        return base + (int) Math.round(spread * Math.sin(tick / 3.0));
    }

    /** A probe's reading of a live sensor, which wobbles; a failure or nothing is told as it is. */
    private int reading(int probe, int spread) {
        return probe <= 0 ? probe : probe + drift(0, spread);
    }

    private static boolean blank(String s) {
        return s == null || s.trim().isEmpty();
    }

    private void light(int which, int color) {
        if (lights == 0) {
            lights = probes.init_native_test();
        }
        probes.setLight_native_test(lights, which, color, 0, 0, 0, 0);
    }

    /** An axis (1 to 3) as the gyroscope probe last left it, moving or at rest. */
    private static int gyroscopeAxis(int axis, boolean still) {
        switch (axis) {
            case 1: return still ? TestNativeInterface.gyroscopeStaticX
                    : TestNativeInterface.gyroscopeX;
            case 2: return still ? TestNativeInterface.gyroscopeStaticY
                    : TestNativeInterface.gyroscopeY;
            case 3: return still ? TestNativeInterface.gyroscopeStaticZ
                    : TestNativeInterface.gyroscopeZ;
            default: return 0;
        }
    }

    private static int arg(Object[] args, int i) {
        return (Integer) args[i];
    }

    @Override
    protected synchronized int onInt(String name, Object... args) {
        super.onInt(name, args);
        // A fault that is this answer: the call does nothing else.
        Integer faulty = defects.answer(name);
        if (faulty != null) {
            return faulty;
        }
        switch (name) {
            case "StartMMIService": {
                // The application knows its unit: a board id and its factory record.
                String board = probes.readBoardID();
                probes.readNv114();
                return blank(board) || blank(TestNativeInterface.m_nv114) ? FAILED : OK;
            }
            case "GetMaxVolume": return MAX_VOLUME;
            case "SetVolume": {
                int v = arg(args, 0);
                if (v < 0 || v > MAX_VOLUME) {
                    return FAILED;
                }
                volume = v;
                return OK;
            }
            case "TurnOnLCDBackLight": backlight = true; return OK;
            case "TurnOFFLCDBackLight": backlight = false; return OK;
            case "LCDBackLightLevel": backlightLevel = Math.min(255, arg(args, 0)); return OK;
            case "TurnOnIndicatorLight":
                indicator = true;
                light(LIGHT_NOTIFICATIONS, 0xFF000000 | arg(args, 0));
                return OK;
            case "TurnOffIndicatorLight":
                indicator = false;
                light(LIGHT_NOTIFICATIONS, 0);
                return OK;
            case "TrunONKeyboardLed": keyboardLed = true; return OK;
            case "TrunOffKeyboardLed": keyboardLed = false; return OK;
            case "SetVibrator": vibrator = true; return OK;
            case "CloseVibrator": vibrator = false; return OK;
            case "TurnOnCameraFlash":
                flash = probes.turnOnCameraFlash() == 0;
                return flash ? OK : FAILED;
            case "TurnOffCameraFlash": probes.turnOffCameraFlash(); flash = false; return OK;
            case "ControlCameraFlash": {
                // The LED is opened by turning it on; a level it knows is sent to it.
                int level = arg(args, 0);
                if (!flash && probes.turnOnCameraFlash() != 0) {
                    return FAILED;
                }
                if (level >= 0 && level <= MAX_FLASH_LEVEL) {
                    probes.controlCameraFlash(level);
                }
                flash = level > 0;
                return OK;
            }
            case "TurnOnCamera": {
                int which = arg(args, 0);
                camera = probes.getCameraInfo(which) == 0
                        && !"query error".equals(probes.getCamSensorInfo(which));
                return camera ? OK : FAILED;
            }
            case "TurnOffCamera": camera = false; return OK;
            case "StartPreview": case "CaptureImage": return camera ? OK : FAILED;
            case "GetCameraSupportPixel": return 8;
            case "TurnOnSensor": sensors[arg(args, 0) & 0xFF] = true; return OK;
            case "TurnOffSensor": sensors[arg(args, 0) & 0xFF] = false; return OK;
            case "GetIRValue": return drift(40, 5);
            case "GetApproachValue": return reading(probes.getApproachValue(), 2);
            case "GetEnvironmentValue": return reading(probes.getEnvironmentValue(), 50);
            case "GetSensorData_Orientation_X": return drift(90, 10);
            case "GetSensorData_Orientation_Y": return drift(-5, 3);
            case "GetSensorData_Orientation_Z": return drift(2, 1);
            case "GetSensorData_Magnetic_X": return drift(20, 4);
            case "GetSensorData_Magnetic_Y": return drift(-12, 4);
            case "GetSensorData_Magnetic_Z": return drift(-40, 4);
            case "GetSensorData_Accelerometer_X": return drift(0, 30);
            case "GetSensorData_Accelerometer_Y": return drift(0, 30);
            case "GetSensorData_Accelerometer_Z": return drift(981, 20);
            case "CompassSelfCalibrateTest": return probes.readCompass() < 0 ? FAILED : OK;
            case "CheckCompassSupport": return probes.readCompass() < 0 ? 0 : 1;
            // The probe says 0 when both of the gyroscope's requests are answered.
            case "IsGyroscopeExist": return probes.isGyroscopeExist() == 0 ? 1 : 0;
            case "GetGyroscopeValue":
                probes.getGyroscopeInfoData();
                return gyroscopeAxis(arg(args, 0), false) + drift(0, 5);
            case "GetGyroscopeValueStatic":
                probes.getGyroscopeInfoStatic();
                return gyroscopeAxis(arg(args, 0), true);
            case "GetBatteryTemp": return reading(probes.getBatteryTemp(), 3);
            case "GetBatteryResult": return probes.getBatteryResult() == 0 ? 1 : 0;
            case "GetSlipState": return 0;
            case "StartGravityTest": gravityTest = true; return OK;
            case "StopGravityTest": gravityTest = false; return OK;
            case "StartKeyTest":
                keyTest = true;
                keyTestStarted = now();
                keysTaken = 0;
                return OK;
            case "StopKeyTest": keyTest = false; return OK;
            case "GetEarphoneState": return 1;
            case "SwitchFMRadio": fm = arg(args, 0) == 1; return OK;
            case "FMSearchFrequency": fmFrequency = arg(args, 0); return OK;
            case "GetFmState": return fm ? 1 : 0;
            case "TurnONWIFI": wifi = true; return OK;
            case "TurnOffWIFI": wifi = false; connectedSsid = null; return OK;
            case "ConnectTOAP": {
                if (!wifi) {
                    return FAILED;
                }
                connectedSsid = (String) args[0];
                connectStarted = now();
                return OK;
            }
            case "GetConnectedApRSSI":
                return connected()
                        ? drift(defects.on("wifi-weak") ? (int) defects.value("wifi-weak") : -60, 5)
                        : 0;
            case "GetConnectedApRateChannel": return connected() ? (54 << 16) | 6 : 0;
            case "TurnOnBT": bluetooth = true; return OK;
            case "TurnOffBT": bluetooth = false; discovered = false; return OK;
            case "StartBluetoothDiscovery":
                // One under way keeps its start: asking again finds nothing sooner or later.
                if (bluetooth && !discovered) {
                    discovered = true;
                    discoveryStarted = now();
                }
                return bluetooth ? OK : FAILED;
            case "SearchTargetMac": searchedMac = (String) args[0]; return bluetooth ? OK : FAILED;
            case "SearchTargetResult":
                // Timed, the target is found by a discovery; untimed it is there at once.
                return bluetooth && FOUND_MAC.equalsIgnoreCase(searchedMac)
                        && !defects.on("bluetooth-target-missing")
                        && (discoveryMs() == null || found()) ? 1 : 0;
            case "TurnONNFC": nfc = true; return OK;
            case "TurnOFFNFC": nfc = false; return OK;
            default: return OK;
        }
    }

    @Override
    protected synchronized String onText(String name, Object... args) {
        super.onText(name, args);
        switch (name) {
            case "GetSearchBTMac": return found() ? FOUND_MAC : null;
            case "GetNFCState":
                // A chip whose self-test fails has no state to tell.
                return blank(probes.readNFC()) ? "" : nfc ? "NFC ON" : "NFC OFF";
            default: return null;
        }
    }

    /**
     * The keys pressed, from the keys file. Untimed, its first eight numbers,
     * at every poll since the key test started; timed, each of its keys from
     * its offset on, and each once: a poll takes up to eight of the keys
     * pressed since the one before.
     */
    @Override
    protected synchronized int[] onKeys(String name, Object... args) {
        super.onKeys(name, args);
        int[] out = new int[8];
        if (!keyTest || keysFile == null) {
            return out;
        }
        boolean timed = timing.keyOffsetsMs != null;
        List<Integer> keys = new ArrayList<>();
        try {
            for (String word : PhoneTiming.readBounded(keysFile).trim().split("\\s+")) {
                if (!word.isEmpty() && (timed || keys.size() < out.length)) {
                    keys.add(Integer.parseInt(word));
                }
            }
        } catch (IOException | NumberFormatException e) {
            keys.clear();
        }
        if (defects.on("key-missing")) {
            keys.removeIf(k -> k == defects.value("key-missing"));
        }
        if (!timed) {
            for (int i = 0; i < keys.size(); i++) {
                out[i] = keys.get(i);
            }
            return out;
        }
        int n = 0;
        while (keysTaken < keys.size() && n < out.length
                && after(keyTestStarted, timing.keyOffsetMs(keysTaken))) {
            out[n++] = keys.get(keysTaken++);
        }
        return out;
    }
}
