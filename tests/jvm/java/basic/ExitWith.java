// Writes one line to each stream, then ends the VM with the status given as its argument.
public class ExitWith {
    public static void main(String[] args) {
        int status = Integer.parseInt(args[0]);
        System.out.println("exiting with " + status);
        System.err.println("stderr of the program");
        System.exit(status);
    }
}
