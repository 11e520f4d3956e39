package sick;

/** The class the test's server refuses with an error. */
public class Fatal {}
