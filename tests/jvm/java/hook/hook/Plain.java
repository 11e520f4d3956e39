package hook;

/** A class the server leaves as it is. */
public class Plain {
    public static String name() {
        return "plain";
    }
}
