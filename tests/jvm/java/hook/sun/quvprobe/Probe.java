package sun.quvprobe;

public class Probe {
    public static String where() {
        return "sun.quvprobe";
    }
}
