package jdk.internal.quvprobe;

public class Probe {
    public static String where() {
        return "jdk.internal.quvprobe";
    }
}
