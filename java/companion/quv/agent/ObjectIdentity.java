package quv.agent;

/**
 * 64-bit object identities kept by the native agent: the OID of an object it
 * already had, or a new OID negated on the first request.
 */
public final class ObjectIdentity {
    private ObjectIdentity() {}

    public static native long get(Object object);
}
