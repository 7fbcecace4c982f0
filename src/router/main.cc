// corvane-router: the request router's program.
#include <cstdio>

int main(int /*argc*/, char** /*argv*/) {
  std::printf("corvane-router: start-up is not built yet\n");
  return 0;
}
