package bench;

/** The C anchor of object identity: GetTag, an atomic counter, SetTag (bench/hook_only). */
public final class IdentityAnchor {
    private IdentityAnchor() {}

    public static native long get(Object o);
}
