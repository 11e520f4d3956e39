package demo;

import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;

/** A program that needs nothing from the agent: it prints the same with or without it. */
public class Hello {
    public static void main(String[] args) {
        System.out.println("[hello] " + new Greeter().greet());
        List<String> words = Arrays.asList("trace", "every", "class", "the", "VM", "defines");
        String sorted = words.stream().sorted(String.CASE_INSENSITIVE_ORDER)
                .collect(Collectors.joining(" "));
        System.out.println("[hello] sorted: " + sorted);
        System.out.println("[hello] letters: " + words.stream().mapToInt(String::length).sum());
    }
}
