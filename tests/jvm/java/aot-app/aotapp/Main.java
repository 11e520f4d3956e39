package aotapp;

/** A small program for the AOT flow; with an argument it also loads Late. */
public class Main {
    public static void main(String[] args) {
        System.out.println(new Greeter().greet());
        System.out.println(Counter.step());
        if (args.length > 0)
            System.out.println(Late.name());
    }
}
