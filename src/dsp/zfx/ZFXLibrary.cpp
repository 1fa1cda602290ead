// The native insert-effect engine grows here.
namespace qarn::zfx {
const char* zfxLibrary() { return "ZFX"; }
}
