package javax.quvprobe;

public class Probe {
    public static String where() {
        return "javax.quvprobe";
    }
}
