package com.qelvor.kolvane2;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The Java peer the native bridge calls. This stand-in records every call with
 * its arguments and answers what a test scripted: an int per method (0 unless
 * scripted), a text, the key array, the bytes of a file read, or an exception.
 * Subclasses can override the on* hooks to behave like a phone.
 */
public class SystemManager {
    private final List<String> calls = new ArrayList<>();
    private final Map<String, Integer> ints = new HashMap<>();
    private final Map<String, String> texts = new HashMap<>();
    private final Set<String> throwing = new HashSet<>();
    private int[] keys;
    private byte[] readData = new byte[0];
    private boolean recording = true;
    private String lastThread = "";
    private byte[] lastBytes;
    private PhoneFiles files;

    // ---- scripting, for tests ----

    public synchronized void scriptInt(String method, int value) {
        ints.put(method, value);
    }

    public synchronized void scriptText(String method, String value) {
        texts.put(method, value);
    }

    public synchronized void scriptKeys(int[] values) {
        keys = values;
    }

    /** The bytes readFileDataFromPhone puts into its array (its result is scripted apart). */
    public synchronized void scriptRead(byte[] data) {
        readData = data;
    }

    public synchronized void scriptThrow(String method) {
        throwing.add(method);
    }

    /** The file session ends without a close (its client went, or the phone stops). */
    public synchronized void abandonFiles() {
        if (files != null) {
            files.abandon();
        }
    }

    /** From now on the file methods work on real files inside this directory. */
    public synchronized void useFiles(String sandbox) throws java.io.IOException {
        files = new PhoneFiles(sandbox);
    }

    public synchronized void setRecording(boolean on) {
        recording = on;
    }

    /** The calls made since the last take, one per line: Name(arg,arg). */
    public synchronized String takeCalls() {
        String all = String.join("\n", calls);
        calls.clear();
        return all;
    }

    /** A copy of the last byte array a call received, whole. */
    public synchronized byte[] lastBytes() {
        return lastBytes;
    }

    /** The name of the thread that made the last call. */
    public synchronized String lastThread() {
        return lastThread;
    }

    // ---- the hooks every peer method goes through ----

    protected synchronized int onInt(String name, Object... args) {
        record(name, args);
        return ints.getOrDefault(name, 0);
    }

    protected synchronized String onText(String name, Object... args) {
        record(name, args);
        return texts.get(name);
    }

    protected synchronized int[] onKeys(String name, Object... args) {
        record(name, args);
        return keys;
    }

    protected synchronized int onRead(int a, byte[] buffer) {
        record("readFileDataFromPhone", new Object[] {a, buffer});
        if (files != null) {
            return files.read(buffer);
        }
        System.arraycopy(readData, 0, buffer, 0, Math.min(readData.length, buffer.length));
        return ints.getOrDefault("readFileDataFromPhone", readData.length);
    }

    private void record(String name, Object[] args) {
        lastThread = Thread.currentThread().getName();
        if (throwing.contains(name)) {
            throw new IllegalStateException("scripted failure in " + name);
        }
        if (!recording) {
            return;
        }
        for (Object arg : args) {
            if (arg instanceof byte[]) {
                lastBytes = ((byte[]) arg).clone();
            }
        }
        StringBuilder line = new StringBuilder(name).append('(');
        for (int i = 0; i < args.length; i++) {
            if (i > 0) {
                line.append(',');
            }
            line.append(describe(args[i]));
        }
        calls.add(line.append(')').toString());
    }

    private static String describe(Object arg) {
        if (arg instanceof String) {
            return '"' + (String) arg + '"';
        }
        if (arg instanceof byte[]) {
            byte[] bytes = (byte[]) arg;
            StringBuilder hex = new StringBuilder("[").append(bytes.length).append(':');
            for (int i = 0; i < Math.min(bytes.length, 16); i++) {
                hex.append(String.format("%02x", bytes[i] & 0xff));
            }
            return hex.append(bytes.length > 16 ? "...]" : "]").toString();
        }
        return String.valueOf(arg);
    }

    // ---- the 94 methods the native bridge binds ----

    public int CheckIOInterface(int a, int b) {
        return onInt("CheckIOInterface", a, b);
    }

    public int GetCheckIOInterfaceSDResult() {
        return onInt("GetCheckIOInterfaceSDResult");
    }

    public int GetCheckIOInterfaceSimResult(int a) {
        return onInt("GetCheckIOInterfaceSimResult", a);
    }

    public int SetVibrator(int a) {
        return onInt("SetVibrator", a);
    }

    public int GetMaxVolume() {
        return onInt("GetMaxVolume");
    }

    public int SetVolume(int a) {
        return onInt("SetVolume", a);
    }

    public int CloseVibrator() {
        return onInt("CloseVibrator");
    }

    public int TurnOnLCDBackLight() {
        return onInt("TurnOnLCDBackLight");
    }

    public int TurnOFFLCDBackLight() {
        return onInt("TurnOFFLCDBackLight");
    }

    public int LCDBackLightLevel(int a) {
        return onInt("LCDBackLightLevel", a);
    }

    public int TurnOnIndicatorLight(int a) {
        return onInt("TurnOnIndicatorLight", a);
    }

    public int TurnOffIndicatorLight() {
        return onInt("TurnOffIndicatorLight");
    }

    public int TrunONKeyboardLed(int a, int b) {
        return onInt("TrunONKeyboardLed", a, b);
    }

    public int TrunOffKeyboardLed() {
        return onInt("TrunOffKeyboardLed");
    }

    public int TurnOnCameraFlash() {
        return onInt("TurnOnCameraFlash");
    }

    public int TurnOffCameraFlash() {
        return onInt("TurnOffCameraFlash");
    }

    public int ControlCameraFlash(int a) {
        return onInt("ControlCameraFlash", a);
    }

    public int TurnOnSensor(int a) {
        return onInt("TurnOnSensor", a);
    }

    public int TurnOffSensor(int a) {
        return onInt("TurnOffSensor", a);
    }

    public int GetIRValue() {
        return onInt("GetIRValue");
    }

    public int TurnOnCamera(int a) {
        return onInt("TurnOnCamera", a);
    }

    public int TurnOffCamera() {
        return onInt("TurnOffCamera");
    }

    public int StartPreview() {
        return onInt("StartPreview");
    }

    public int CaptureImage(int a) {
        return onInt("CaptureImage", a);
    }

    public int GetEarphoneState() {
        return onInt("GetEarphoneState");
    }

    public int GetFmState() {
        return onInt("GetFmState");
    }

    public int SwitchFMRadio(int a) {
        return onInt("SwitchFMRadio", a);
    }

    public int FMSearchFrequency(int a) {
        return onInt("FMSearchFrequency", a);
    }

    public int DisplayPattern(int a) {
        return onInt("DisplayPattern", a);
    }

    public int TurnONWIFI() {
        return onInt("TurnONWIFI");
    }

    public int TurnOffWIFI() {
        return onInt("TurnOffWIFI");
    }

    public int StartMMIService() {
        return onInt("StartMMIService");
    }

    public int PlayMusic(String a) {
        return onInt("PlayMusic", a);
    }

    public int SetSpeakerOutType(int a) {
        return onInt("SetSpeakerOutType", a);
    }

    public int SetMicInType(int a, String b) {
        return onInt("SetMicInType", a, b);
    }

    public int SetAudioLoop(int a, int b, int c, int d, int e) {
        return onInt("SetAudioLoop", a, b, c, d, e);
    }

    public int StopAudioTest() {
        return onInt("StopAudioTest");
    }

    public int GetScreenTestResult(int a) {
        return onInt("GetScreenTestResult", a);
    }

    public int TurnOnBT() {
        return onInt("TurnOnBT");
    }

    public int TurnOffBT() {
        return onInt("TurnOffBT");
    }

    public int GetBatteryTemp() {
        return onInt("GetBatteryTemp");
    }

    public int GetBatteryResult() {
        return onInt("GetBatteryResult");
    }

    public int[] GetPressKeyValue() {
        return onKeys("GetPressKeyValue");
    }

    public int StartKeyTest() {
        return onInt("StartKeyTest");
    }

    public int StopKeyTest() {
        return onInt("StopKeyTest");
    }

    public int StartDisplayTest() {
        return onInt("StartDisplayTest");
    }

    public int StopDisplayTest() {
        return onInt("StopDisplayTest");
    }

    public int StartBluetoothDiscovery() {
        return onInt("StartBluetoothDiscovery");
    }

    public String GetSearchBTMac() {
        return onText("GetSearchBTMac");
    }

    public int StartGravityTest(int a) {
        return onInt("StartGravityTest", a);
    }

    public int StopGravityTest() {
        return onInt("StopGravityTest");
    }

    public int CompassSelfCalibrateTest() {
        return onInt("CompassSelfCalibrateTest");
    }

    public int GetSensorData_Orientation_X() {
        return onInt("GetSensorData_Orientation_X");
    }

    public int GetSensorData_Orientation_Y() {
        return onInt("GetSensorData_Orientation_Y");
    }

    public int GetSensorData_Orientation_Z() {
        return onInt("GetSensorData_Orientation_Z");
    }

    public int GetSensorData_Magnetic_X() {
        return onInt("GetSensorData_Magnetic_X");
    }

    public int GetSensorData_Magnetic_Y() {
        return onInt("GetSensorData_Magnetic_Y");
    }

    public int GetSensorData_Magnetic_Z() {
        return onInt("GetSensorData_Magnetic_Z");
    }

    public int GetSensorData_Accelerometer_X() {
        return onInt("GetSensorData_Accelerometer_X");
    }

    public int GetSensorData_Accelerometer_Y() {
        return onInt("GetSensorData_Accelerometer_Y");
    }

    public int GetSensorData_Accelerometer_Z() {
        return onInt("GetSensorData_Accelerometer_Z");
    }

    public int TurnONNFC() {
        return onInt("TurnONNFC");
    }

    public int TurnOFFNFC() {
        return onInt("TurnOFFNFC");
    }

    public String GetNFCState() {
        return onText("GetNFCState");
    }

    public int ConnectTOAP(String a) {
        return onInt("ConnectTOAP", a);
    }

    public int SearchTargetMac(String a) {
        return onInt("SearchTargetMac", a);
    }

    public int GetConnectedApRSSI() {
        return onInt("GetConnectedApRSSI");
    }

    public int GetConnectedApRateChannel() {
        return onInt("GetConnectedApRateChannel");
    }

    public int StopMMIService() {
        return onInt("StopMMIService");
    }

    public int GetSlipState() {
        return onInt("GetSlipState");
    }

    public int StopMusic() {
        return onInt("StopMusic");
    }

    public int StartScreenTest(int a) {
        return onInt("StartScreenTest", a);
    }

    public int StartResiScreenTest() {
        return onInt("StartResiScreenTest");
    }

    public int SearchTargetResult() {
        return onInt("SearchTargetResult");
    }

    public int StopRecord() {
        return onInt("StopRecord");
    }

    public int SetLoopTest(int a, int b, int c) {
        return onInt("SetLoopTest", a, b, c);
    }

    public int StopScreenTest(int a) {
        return onInt("StopScreenTest", a);
    }

    public int StartLCDLightTest() {
        return onInt("StartLCDLightTest");
    }

    public int StopLCDLightTest() {
        return onInt("StopLCDLightTest");
    }

    public int DisplayAppointPattern(String a) {
        return onInt("DisplayAppointPattern", a);
    }

    public int GetEnvironmentValue() {
        return onInt("GetEnvironmentValue");
    }

    public int GetApproachValue() {
        return onInt("GetApproachValue");
    }

    public int IsGyroscopeExist() {
        return onInt("IsGyroscopeExist");
    }

    public int GetGyroscopeValue(int a) {
        return onInt("GetGyroscopeValue", a);
    }

    public int GetGyroscopeValueStatic(int a) {
        return onInt("GetGyroscopeValueStatic", a);
    }

    public int SetCameraParameters(int a, int b, int c, int d) {
        return onInt("SetCameraParameters", a, b, c, d);
    }

    public int GetCameraSupportPixel() {
        return onInt("GetCameraSupportPixel");
    }

    public int CheckCompassSupport() {
        return onInt("CheckCompassSupport");
    }

    public int openPhoneFile(int a, String b) {
        int r = onInt("openPhoneFile", a, b);
        return files != null ? files.open(a, b) : r;
    }

    public int readFileDataFromPhone(int a, byte[] b) {
        return onRead(a, b);
    }

    public int hasMoreData() {
        int r = onInt("hasMoreData");
        return files != null ? files.hasMoreData() : r;
    }

    public int writeFileToPhone(int a, int b, byte[] c) {
        int r = onInt("writeFileToPhone", a, b, c);
        return files != null ? files.write(b, c) : r;
    }

    public int deleteFileInPhone(String a) {
        int r = onInt("deleteFileInPhone", a);
        return files != null ? files.delete(a) : r;
    }

    public int closeFileInPhone() {
        int r = onInt("closeFileInPhone");
        return files != null ? files.close() : r;
    }
}
