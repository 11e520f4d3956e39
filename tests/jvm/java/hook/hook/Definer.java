package hook;

import java.io.InputStream;

/**
 * Defines the bytes of hook.Plain under each name given on the command line,
 * through a loader of its own. The VM turns most of them down after the
 * class load hook has seen them: each outcome is printed on one line.
 */
public class Definer {
    static final class Loader extends ClassLoader {
        Loader() {
            super(Definer.class.getClassLoader());
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    public static void main(String[] args) throws Exception {
        byte[] bytes;
        try (InputStream in = Definer.class.getResourceAsStream("Plain.class")) {
            bytes = in.readAllBytes();
        }
        for (String name : args) {
            String outcome;
            try {
                new Loader().define(name, bytes);
                outcome = "defined";
            } catch (Throwable t) {
                outcome = t.getClass().getName();
            }
            System.out.println("define " + name.length() + " " + outcome);
        }
        System.out.println("definer done");
    }
}
