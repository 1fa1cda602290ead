// The core library: foundation services and everything built on them.
namespace qarn {
const char* kitLibrary() { return "QarnKit"; }
}
