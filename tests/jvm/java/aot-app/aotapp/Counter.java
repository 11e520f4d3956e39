package aotapp;

public class Counter {
    public static String step() {
        return "counter plain";
    }
}
