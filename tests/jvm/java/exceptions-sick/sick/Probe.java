package sick;

/** Defined again and again by ExitRace. */
public class Probe {
    public static int id() {
        return 1;
    }
}
