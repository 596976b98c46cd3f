// The yardstick of apply_run_bench: a whole process that reads a payload
// from standard input to its end and parses it into a RapidJSON document
// (DOM, default flags), then prints the number of rules.  Nothing else.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <rapidjson/document.h>

int main() {
    std::size_t size = 0;
    std::size_t capacity = std::size_t{1} << 16;
    char* text = static_cast<char*>(std::malloc(capacity));
    for (;;) {
        if (text == nullptr) return 1;
        if (size == capacity) {
            capacity *= 2;
            text = static_cast<char*>(std::realloc(text, capacity));
            continue;
        }
        const ssize_t n = ::read(STDIN_FILENO, text + size, capacity - size);
        if (n < 0) return 1;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    rapidjson::Document doc;
    doc.Parse(text, size);
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("rules") || !doc["rules"].IsArray()) return 1;
    std::printf("%u\n", doc["rules"].Size());
    return 0;
}
