// The provider-neutral conversation engine grows here.
namespace qarn::ai {
const char* engineLibrary() { return "QarnAIEngine"; }
}  // namespace qarn::ai
