package plug;

/** Loaded by the receiver through a URL class loader, never from the class path. */
public class Plugin {
    public static int value() {
        return 42;
    }
}
