package torn;

/** Loaded by the first write to the program's standard output. */
public class Late {
    static void touch() {}
}
