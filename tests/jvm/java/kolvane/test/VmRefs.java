package kolvane.test;

import java.lang.management.ManagementFactory;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.ObjectName;

/** What the VM says of its JNI global references, from its own thread dump. */
public final class VmRefs {
    private static final Pattern GLOBAL = Pattern.compile("JNI global refs: (\\d+)");

    private VmRefs() {
    }

    /** The number of JNI global references, or -1 when the dump does not say. */
    public static int globalRefs() throws Exception {
        Object dump = ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "threadPrint",
                new Object[] {new String[0]}, new String[] {String[].class.getName()});
        Matcher m = GLOBAL.matcher(String.valueOf(dump));
        return m.find() ? Integer.parseInt(m.group(1)) : -1;
    }
}
