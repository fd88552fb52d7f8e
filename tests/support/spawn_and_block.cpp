// spawn_and_block PROGRAM [ARGS...]: starts PROGRAM as a child of ours, prints the pid that child
// reports, then waits until it is killed. The child-process tests kill it (SIGKILL, as a crash or
// `kill -9` would) to see what becomes of the child it left.
#include <unistd.h>

#include <cstdio>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: spawn_and_block PROGRAM [ARGS...]\n");
        return 2;
    }
    tavrel::platform::ChildSpec launch{argv[1], {argv + 2, argv + argc}};
    auto child = tavrel::platform::spawn_child(launch, nullptr);
    if (!child.ok()) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf("%d\n", child.value()->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
