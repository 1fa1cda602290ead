// The SFZ sampler engine grows here.
namespace qarn::sfz {
const char* sfzLibrary() { return "sfz"; }
}
