// The player program.
#include "player/vistrelplayerapp.h"

namespace {
CVistrelPlayerApp theApp;  // the program's application object
}  // namespace

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
