package com.qelvor.kolvane2;

/**
 * The natives of libkolvane.so, as the test application's screens declare them,
 * and the static fields the probes fill in.
 */
public class TestNativeInterface {
    // Set by getGyroscopeInfoData and getGyroscopeInfoStatic.
    public static int gyroscopeX;
    public static int gyroscopeY;
    public static int gyroscopeZ;
    public static int gyroscopeStaticX;
    public static int gyroscopeStaticY;
    public static int gyroscopeStaticZ;
    // Set by readNv114.
    public static String m_nv114;

    /** Loads the library; the VM then runs its JNI_OnLoad with this class's loader. */
    public static void load(String path) {
        System.load(path);
    }

    public native int init_native_test();

    public native void setLight_native_test(int a, int b, int c, int d, int e, int f, int g);

    public native boolean readNv114();

    public native boolean writeNv114(String data, int index, int length);

    public native String readBoardID();

    public native String readNFC();

    public native String getCamSensorInfo(int camera);

    public native int getCameraInfo(int camera);

    public native int readCompass();

    public native int getGyroscopeInfo();

    public native int isGyroscopeExist();

    public native void getGyroscopeInfoData();

    public native void getGyroscopeInfoStatic();

    public native int getBatteryTemp();

    public native int getBatteryMaxDesignVoltage();

    public native int getBatteryMinDesignVoltage();

    public native int getBatteryResult();

    public native int getApproachValue();

    public native int getEnvironmentValue();

    public native int initMMIInterface(Object systemManager);

    public native void closeAutomation();

    public native int turnOnCameraFlash();

    public native int testCameraDoubleFlash(int times);

    public native int turnOffCameraFlash();

    public native int controlCameraFlash(int level);

    public native void closeFiles();

    public native void loadKeyMap();

    public native int getAppKeyCode(int scanCode);
}
