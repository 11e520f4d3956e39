package torn;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.PrintStream;

/**
 * Prints two lines through a System.out whose first write loads torn.Late:
 * that class is loaded, and its traced methods registered, on this thread
 * while the program's own println is half done.
 */
public class Main {
    public static void main(String[] args) {
        System.setOut(new PrintStream(new FilterOutputStream(new FileOutputStream(FileDescriptor.out)) {
            @Override
            public void write(byte[] b, int off, int len) throws IOException {
                Late.touch();
                out.write(b, off, len);
            }
        }, true));
        System.out.println("program line one");
        System.out.println("program line two");
    }
}
