/** Defined again and again by fresh class loaders. */
public class Payload {
    static int value = 42;
}
