// The C++ peer of opening a project as a whole process (scripts/bench-io): simdjson's DOM parse of
// the file named by the only argument, the parsed document then walked once so that nothing of it
// is left untouched. Exits 1 when the file does not parse.
#include <simdjson.h>

#include <cstddef>

namespace {

std::size_t count(simdjson::dom::element e) {
    std::size_t n = 1;
    simdjson::dom::array list;
    simdjson::dom::object members;
    if (e.get_array().get(list) == simdjson::SUCCESS)
        for (const auto item : list) n += count(item);
    else if (e.get_object().get(members) == simdjson::SUCCESS)
        for (const auto field : members) n += count(field.value);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.load(argv[1]).get(root) != simdjson::SUCCESS) return 1;
    return count(root) > 0 ? 0 : 1;
}
