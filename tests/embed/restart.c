/* Starts the interpreter's runtime several times in one process, as an
 * embedding application may, and runs the same script in each: argv[1] is
 * the number of runtimes, argv[2] the script. Exit status 0 when every run
 * of the script succeeded and every finalisation was clean. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s RUNTIMES SCRIPT\n", argv[0]);
        return 64;
    }
    int runtimes = atoi(argv[1]);
    for (int k = 0; k < runtimes; ++k) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[2]);
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "runtime %d: finalisation failed\n", k);
            return 3;
        }
        if (failed) {
            fprintf(stderr, "runtime %d: the script failed\n", k);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
