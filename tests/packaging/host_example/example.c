/*
 * Opens the line given as the argument, reads d100 through it and prints the text; exits with 2 on
 * wrong usage, 1 on a failed call.
 */
#include <stdio.h>
#include <string.h>
#include <plcrtu/plcrtu_host.h>

int main(int argc, char** argv) {
    plcrtu_host_line* line;
    plcrtu_host_error err;
    double value;
    char text[64];
    if (argc != 2) {
        printf("usage: example LINE (serial:DEVICE?baud=N, rtu-tcp:HOST:PORT, modbus-tcp:HOST:PORT or sim)\n");
        return 2;
    }
    /* The first nonzero result ends the chain, so later calls never use an unopened line; only
       "sim" gets 21.5 written before the read. */
    if (plcrtu_host_open(argv[1], NULL, &line, &err) ||
        (strcmp(argv[1], "sim") == 0 && plcrtu_host_write_value(line, 1, "d100", "f32", "CDAB", "21.5", &err)) ||
        plcrtu_host_read_value(line, 1, "d100", "f32", "CDAB", &value, text, sizeof text, &err)) {
        printf("plcrtu: %s: %s\n", plcrtu_host_kind_name(err.kind), err.text);
        return 1;
    }
    printf("d100 = %s\n", text);
    plcrtu_host_close(line);
    return 0;
}
