package hook;

/** A class the server declines to answer for. */
public class Skipped {
    public static String name() {
        return "skipped";
    }
}
