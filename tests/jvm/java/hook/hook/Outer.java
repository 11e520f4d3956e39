package hook;

/** A nested class: '$' in its name. */
public class Outer {
    public static class Inner {
        public static String message() {
            return "inner v1";
        }
    }
}
