package bench;

import java.time.LocalDate;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A short program whose start-up touches streams, lambdas, regular
 * expressions, string formatting and java.time, so that the VM loads many
 * classes before it prints one line.
 */
public class Startup {
    public static void main(String[] args) {
        List<String> words = IntStream.range(0, 50)
                .mapToObj(i -> String.format("w%02d-%s", i, Integer.toHexString(i * 31)))
                .collect(Collectors.toList());
        Pattern p = Pattern.compile("w(\\d+)-([0-9a-f]+)");
        Map<Boolean, Long> parity = words.stream()
                .map(p::matcher)
                .filter(Matcher::matches)
                .collect(Collectors.partitioningBy(
                        m -> Integer.parseInt(m.group(1)) % 2 == 0, Collectors.counting()));
        LocalDate d = LocalDate.of(2024, 2, 29).plusDays(words.size());
        System.out.println("startup " + parity + " " + d);
    }
}
