package hook;

/** Loads Greeter, then Outer.Inner, then Plain and Skipped, in that order. */
public class Main {
    public static void main(String[] args) {
        System.out.println(new Greeter().greet());
        System.out.println(Outer.Inner.message());
        System.out.println(Plain.name());
        System.out.println(Skipped.name());
    }
}
