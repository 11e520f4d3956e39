package quv.agent;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;

/**
 * Where the companion classes print: the place the system property
 * agent-output names, as for the native agent's own lines: "stdout" (the
 * default), "stderr", or a file, appended to (standard output when it cannot
 * be opened).
 *
 * Each line goes out in one write, straight to the file descriptor, never
 * through System.out. It starts on a fresh line: when the output is a
 * regular file (also standard output or error redirected to one, seen
 * through /proc/self/fd), a line break comes first if the file does not end
 * with one. On a terminal that cannot be seen: there a line printed at
 * exit, after the program's last output, starts with a line break. Into a
 * pipe lines go as they are.
 *
 * What the output is (a regular file to read back, a terminal) is looked at
 * when the first line that needs to know is printed, or at lookAtOutput():
 * a silent run prints only the line at VM start, which follows the native
 * agent's own lines, and need not open the file (opening one starts the
 * JDK's cleaner thread).
 *
 * Nothing here throws once the class is initialised and the output looked
 * at: the exception receiver prints from inside the VM's exception event.
 */
final class AgentOutput {
    private static final FileOutputStream OUT;
    // The path OUT is seen through: the file, or /proc/self/fd/<n>.
    private static final String SEEN;
    // Set by look().
    private static boolean looked;
    // The regular file behind OUT, read for its last byte; null when there is none.
    private static RandomAccessFile file;
    // True when OUT is a terminal (as far as /proc/self/fd tells).
    private static boolean terminal;

    static {
        String target = System.getProperty("agent-output", "stdout");
        FileOutputStream out = null;
        String seen = null;
        if (target.equals("stderr")) {
            out = new FileOutputStream(FileDescriptor.err);
            seen = "/proc/self/fd/2";
        } else if (!target.equals("stdout")) {
            try {
                out = new FileOutputStream(target, true);
                seen = target;
            } catch (IOException | SecurityException e) {
                out = null;  // as the agent does: standard output
            }
        }
        if (out == null) {
            out = new FileOutputStream(FileDescriptor.out);
            seen = "/proc/self/fd/1";
        }
        OUT = out;
        SEEN = seen;
    }

    private AgentOutput() {}

    /** Initialises the class, so that printing later runs no initialiser. */
    static void prepare() {}

    /**
     * Looks at the output now, so that no line printed later opens a file:
     * for printing from inside the VM's exception event, where nothing may be
     * thrown, even if caught.
     */
    static synchronized void lookAtOutput() {
        look();
    }

    private static void look() {
        if (looked) return;
        looked = true;
        try {
            // Only a regular file: opening a FIFO for reading would wait.
            File seen = new File(SEEN);
            if (seen.isFile() && seen.canRead()) file = new RandomAccessFile(SEEN, "r");
        } catch (IOException | SecurityException e) {
            file = null;
        }
        if (file == null && SEEN.startsWith("/proc/")) {
            try {
                String device = new File(SEEN).getCanonicalPath();
                terminal = device.startsWith("/dev/pts/") || device.startsWith("/dev/tty");
            } catch (Exception e) {
                terminal = false;
            }
        }
    }

    /**
     * Prints "text\n" as it is: for the line at VM start, which follows the
     * native agent's own lines, and they end with a line break.
     */
    static synchronized void printlnAtStart(CharSequence text) {
        write(text, false);
    }

    /** Prints "text\n", after a line break when the output does not end with one. */
    static void println(CharSequence text) {
        print(text, false);
    }

    /** The same for a line printed at exit, after the program's last output. */
    static void printlnAtExit(CharSequence text) {
        print(text, true);
    }

    private static synchronized void print(CharSequence text, boolean atExit) {
        look();
        write(text, file == null ? atExit && terminal : !endsWithLineBreak());
    }

    private static void write(CharSequence text, boolean breakFirst) {
        int n = text.length();
        byte[] line = new byte[3 * n + 2];
        int k = 0;
        if (breakFirst) line[k++] = '\n';
        k = encodeUtf8(text, line, k);
        line[k++] = '\n';
        try {
            OUT.write(line, 0, k);
        } catch (IOException e) {
            // The output is gone; nothing to tell it.
        }
    }

    /**
     * The text in UTF-8 from out[k] on (3 bytes a char at most), as
     * String.getBytes would give it, an unpaired surrogate as '?'; the end.
     * By hand: the JDK's charsets are not initialised this early in a small
     * program, and a silent run need not pay for them.
     */
    private static int encodeUtf8(CharSequence text, byte[] out, int k) {
        int n = text.length();
        for (int i = 0; i < n; i++) {
            char c = text.charAt(i);
            if (c < 0x80) {
                out[k++] = (byte) c;
            } else if (c < 0x800) {
                out[k++] = (byte) (0xC0 | c >> 6);
                out[k++] = (byte) (0x80 | c & 0x3F);
            } else if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(text.charAt(i + 1))) {
                int cp = Character.toCodePoint(c, text.charAt(++i));
                out[k++] = (byte) (0xF0 | cp >> 18);
                out[k++] = (byte) (0x80 | cp >> 12 & 0x3F);
                out[k++] = (byte) (0x80 | cp >> 6 & 0x3F);
                out[k++] = (byte) (0x80 | cp & 0x3F);
            } else if (Character.isSurrogate(c)) {
                out[k++] = '?';
            } else {
                out[k++] = (byte) (0xE0 | c >> 12);
                out[k++] = (byte) (0x80 | c >> 6 & 0x3F);
                out[k++] = (byte) (0x80 | c & 0x3F);
            }
        }
        return k;
    }

    private static boolean endsWithLineBreak() {
        try {
            long length = file.length();
            if (length == 0) return true;
            file.seek(length - 1);
            return file.read() == '\n';
        } catch (IOException e) {
            return true;
        }
    }
}
