#pragma once

#include <cstdint>
#include <string>

namespace testhub {

// One JSON object, built field by field in the order given; texts are escaped.
class JsonLine {
public:
    JsonLine& add(const std::string& key, const std::string& value);
    JsonLine& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonLine& add(const std::string& key, int64_t value);
    JsonLine& add(const std::string& key, uint64_t value);
    JsonLine& add(const std::string& key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& add(const std::string& key, uint32_t value) { return add(key, static_cast<uint64_t>(value)); }
    JsonLine& add(const std::string& key, bool value);

    // The fields without the braces ("" for none).
    const std::string& fields() const { return fields_; }
    std::string str() const { return "{" + fields_ + "}"; }

    static std::string quoted(const std::string& text);

private:
    void key(const std::string& key);
    std::string fields_;
};

}  // namespace testhub
