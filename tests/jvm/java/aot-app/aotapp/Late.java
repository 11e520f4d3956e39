package aotapp;

/** Loaded only when Main is given an argument: the warm-up run never sees it. */
public class Late {
    public static String name() {
        return "late plain";
    }
}
