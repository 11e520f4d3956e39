import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Keeps daemon threads defining classes while the VM exits with the status
 * given as the argument, so that class loads reach the agent around its
 * unload.
 */
public class LoadsAtExit {
    public static void main(String[] args) throws Exception {
        int status = Integer.parseInt(args[0]);
        URL[] path = {new File(System.getProperty("java.class.path")).toURI().toURL()};
        ClassLoader parent = ClassLoader.getPlatformClassLoader();
        for (int t = 0; t < 4; t++) {
            Thread loader = new Thread(() -> {
                try {
                    for (;;) {
                        try (URLClassLoader l = new URLClassLoader(path, parent)) {
                            Class.forName("Payload", true, l);
                        }
                    }
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            loader.setDaemon(true);
            loader.start();
        }
        Thread.sleep(300);
        System.out.println("exiting with " + status);
        System.exit(status);
    }
}
