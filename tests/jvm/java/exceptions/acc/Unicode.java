package acc;

/**
 * Throws and catches one exception in a method named "w\u00f6rk\ud835\udd18"
 * (an o with diaeresis, two bytes in UTF-8, and U+1D518, four bytes: a
 * surrogate pair in Java), so that the receiver's line shows how names
 * outside ASCII are written. Prints "unicode done".
 */
public class Unicode {
    static int w\u00f6rk\ud835\udd18(int n) {
        try {
            if (n >= 0) throw new IllegalStateException();
        } catch (IllegalStateException e) {
            return 1;
        }
        return 0;
    }

    public static void main(String[] args) {
        System.out.println(w\u00f6rk\ud835\udd18(1) == 1 ? "unicode done" : "unicode failed");
    }
}
