package vmstart;

/** Prints "hello"; with the argument "received", also the traced method ids the companion got. */
public final class Hello {
    private Hello() {}

    public static void main(String[] args) {
        System.out.println("hello");
        if (args.length > 0 && args[0].equals("received")) {
            StringBuilder line = new StringBuilder("received");
            for (int id : quv.agent.TracedMethods.received()) line.append(' ').append(id);
            System.out.println(line);
        }
    }
}
