// Runs a program with arguments and standard input given as text, and collects its exit
// status, standard output and standard error. For tests that drive pexhost as a sysop would.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1; // the exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input = {});
