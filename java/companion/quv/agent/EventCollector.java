package quv.agent;

/** The host identifier the instrumentation server gave this agent. */
public final class EventCollector {
    private EventCollector() {}

    public static native int getHostId();
}
