/*
 * Parses the text of a Windows INF into its sections and, from those, the driver's version data,
 * models and services. parseInf works in steps that build on each other: it gathers raw logical
 * lines by section, puts the [Strings] values in, checks [Version], and then follows the names
 * from [Manufacturer] to models, install sections and service sections. Section names are stored
 * in lower case and looked up through InfFile::section, which makes them case-insensitive. The raw
 * lines are kept beside the parsed ones until the end so that errors can give a line number. Dates
 * and versions become plain integers that can be compared directly.
 */
#include "platform/win32/InfFile.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

// The decoration that a 32-bit Windows installs from.
constexpr const char* kDecoration = "ntx86";

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Text that is blank throughout gives an empty string.
std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// A raw line of a section before the strings are put in.
struct RawLine {
    // Where the logical line began, counted from 1; a continued line keeps the number of its first
    // part.
    size_t number = 0;
    std::string text;
};

// Splits "a, "b, c", d" into its fields, quotes removed ("" inside quotes is one quote) and
// blanks outside quotes trimmed from both ends of each field.
std::vector<std::string> splitFields(const std::string& text)
{
    // The result has at least one field, since empty text gives one empty field. parseInf relies
    // on this when it reads values[0] without a check.
    std::vector<std::string> fields;
    std::string field;
    // Runs parallel to field, one flag per character, so that trimming stops at a quoted blank: in
    // `a, " b" ` the second field is " b", with its leading blank kept and the trailing one
    // dropped.
    std::vector<bool> quotedChar;
    auto finish = [&] {
        size_t begin = 0, end = field.size();
        auto blank = [&](size_t i) { return !quotedChar[i] && (field[i] == ' ' || field[i] == '\t' || field[i] == '\r'); };
        while (begin < end && blank(begin)) ++begin;
        while (end > begin && blank(end - 1)) --end;
        fields.push_back(field.substr(begin, end - begin));
        field.clear();
        quotedChar.clear();
    };
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // A doubled quote adds one quote character and leaves the quoted state as it is; any
            // other quote only switches the state and is not copied.
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                quotedChar.push_back(true);
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            finish();
        } else {
            field += c;
            quotedChar.push_back(quoted);
        }
    }
    // The last field has no comma after it, so it is closed here.
    finish();
    return fields;
}

// Puts the [Strings] values in for %token%; "%%" is a percent sign and a number token (a
// folder id such as %12%) stays as written. False with the token when it is unknown.
bool substitute(const std::string& text, const std::map<std::string, std::string>& strings, std::string* out,
                std::string* unknown)
{
    // The text is scanned once from left to right, and an inserted value is not scanned again, so
    // a percent sign inside a string's value starts no new token. When the result is false, *out
    // holds only the part before the failure.
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // For "%%" the closing sign is the very next character, which makes the token empty.
        size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            *unknown = text.substr(i);
            return false;
        }
        std::string token = text.substr(i + 1, close - i - 1);
        if (token.empty()) {
            *out += '%';
        } else if (std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit((unsigned char)c); })) {
            *out += "%" + token + "%";
        } else {
            // The keys of the map are in lower case, as parseInf stores them, so tokens match in
            // any case.
            auto it = strings.find(lower(token));
            if (it == strings.end()) {
                *unknown = "%" + token + "%";
                return false;
            }
            *out += it->second;
        }
        i = close;
    }
    return true;
}

std::string lineError(size_t number, const std::string& what)
{
    return "line " + std::to_string(number) + ": " + what;
}

bool parseNumber(const std::string& text, uint32_t* value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 takes the C forms: "0x10" is 16, "010" is 8 and "10" is 10.
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Anything left after the digits, or a value beyond 32 bits, is refused with *value untouched,
    // so the caller's default stays.
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The days from 1601-01-01 to the date (proleptic Gregorian calendar).
int64_t daysSince1601(int year, unsigned month, unsigned day)
{
    // Days since 1970-01-01 by the civil-calendar count, then moved to 1601.
    int y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day at the end of the year, and grouped in
    // eras of 400 years, each 146097 days long. For 1601-01-01, y is 1600, era 4, yoe 0 and doy
    // 306; 4 * 146097 + 306 - 719468 is -134774, and the last constant brings that to 0.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    constexpr int64_t k1601To1970 = 134774;
    return era * 146097 + doe - 719468 + k1601To1970;
}

}  // namespace

// The result counts 100-nanosecond ticks from the start of 1601, so "01/02/1601" gives
// 864000000000, one day. Leading zeros are optional. Wrong syntax and dates that do not exist,
// such as 02/29/2023, give nullopt.
std::optional<uint64_t> infDateToFileTime(const std::string& date)
{
    unsigned month = 0, day = 0;
    int year = 0;
    std::vector<std::string> parts;
    size_t start = 0;
    // Splitting at every slash means that a doubled or trailing one leaves an empty part or a
    // fourth part, and both are refused below.
    for (;;) {
        size_t slash = date.find('/', start);
        parts.push_back(date.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    // Checking for one to four digits first keeps signs and blanks out and means atoi cannot
    // overflow.
    for (const auto& p : parts) {
        if (p.empty() || p.size() > 4 || !std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit((unsigned char)c); }))
            return std::nullopt;
    }
    month = static_cast<unsigned>(std::atoi(parts[0].c_str()));
    day = static_cast<unsigned>(std::atoi(parts[1].c_str()));
    year = std::atoi(parts[2].c_str());
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested before the day because it indexes kDays; the || stops before a month of
    // 0 or 13 could read outside the table.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    return static_cast<uint64_t>(daysSince1601(year, month, day)) * 86400ull * 10000000ull;
}

// Each of the four parts takes 16 bits, the first one highest, so comparing the numbers compares
// the versions part by part. "6.1.7600.16385" becomes 0x000600011DB04001.
std::optional<uint64_t> infVersionToNumber(const std::string& version)
{
    uint64_t number = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = version.find('.', start);
        // The first three parts must be followed by a dot and the last must not, so both "1.2.3"
        // and "1.2.3.4.5" are refused.
        if ((part < 3) != (dot != std::string::npos)) return std::nullopt;
        std::string text = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (text.empty() || text.size() > 5 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit((unsigned char)c); }))
            return std::nullopt;
        unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
        if (v > 0xFFFF) return std::nullopt;
        number = (number << 16) | v;
        start = dot + 1;
    }
    return number;
}

// Null when there is no such section; a section without lines gives an empty list instead. The
// pointer leads into this object.
const std::vector<InfLine>* InfFile::section(const std::string& name) const
{
    auto it = sections.find(lower(name));
    return it == sections.end() ? nullptr : &it->second;
}

// A false return comes with *error set, and *inf may then be partly filled, so it is of use only
// after true.
bool parseInf(const std::string& text, InfFile* inf, std::string* error)
{
    *inf = InfFile();
    // Pass 1: sections and their raw lines, comments and continuations handled.
    std::map<std::string, std::vector<RawLine>> raw;
    // The sections in the order of their first appearance, which the map does not keep.
    std::vector<std::string> order;
    // Points into raw. Adding entries to a std::map does not move the others, so it stays valid as
    // new sections appear.
    std::vector<RawLine>* current = nullptr;
    std::string pending;
    size_t pendingStart = 0;
    size_t number = 0;
    size_t pos = 0;
    // The bound includes text.size() so that a last line without a line break is read; pos is then
    // set one past the size, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() + 1 : end + 1;
        ++number;
        if (line.find('\0') != std::string::npos) {
            *error = lineError(number, "holds a NUL character");
            return false;
        }
        // Cut the comment: a ';' outside quotes.
        bool quoted = false;
        // The quote state starts afresh on each physical line, and a ';' inside quotes stays part
        // of the text.
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        line = trim(line);
        if (pending.empty()) pendingStart = number;
        // The comment and trailing blanks are gone by now, so a backslash followed by a comment
        // still continues the line.
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            pending += line;
            continue;
        }
        line = pending + line;
        pending.clear();
        if (line.empty()) continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) {
                *error = lineError(pendingStart, "a section header without its closing bracket or name");
                return false;
            }
            std::string name = lower(trim(line.substr(1, line.size() - 2)));
            // Only the first header of a name goes into order, so the second pass handles a
            // repeated section once, with its lines joined.
            if (!raw.count(name)) order.push_back(name);
            current = &raw[name];  // a section named twice continues where it was
            continue;
        }
        if (!current) {
            *error = lineError(pendingStart, "a line before the first section");
            return false;
        }
        current->push_back({pendingStart, line});
    }
    if (!raw.count("version")) {
        *error = "no [Version] section";
        return false;
    }

    // Pass 2: the strings, then every other line with the strings put in.
    std::map<std::string, std::string> strings;
    // The strings are gathered before any substitution because [Strings] often stands at the end
    // of an INF, after the sections that use it.
    if (auto it = raw.find("strings"); it != raw.end()) {
        for (const RawLine& line : it->second) {
            size_t eq = line.text.find('=');
            if (eq == std::string::npos) {
                *error = lineError(line.number, "a string without \"=\"");
                return false;
            }
            std::vector<std::string> value = splitFields(line.text.substr(eq + 1));
            // Only the first field is kept, so a value with a comma needs quotes. A name defined
            // twice takes its later value.
            strings[lower(trim(line.text.substr(0, eq)))] = value.empty() ? std::string() : value[0];
        }
    }
    for (const std::string& name : order) {
        // This creates the entry even for a section without lines, so a section that is named but
        // empty is still found later.
        std::vector<InfLine>& lines = inf->sections[name];
        for (const RawLine& line : raw[name]) {
            InfLine parsed;
            std::string body = line.text;
            size_t eq = std::string::npos;
            bool quoted = false;
            // Finds the first '=' outside quotes. Without one, the key stays empty and the whole
            // line is values.
            for (size_t i = 0; i < body.size() && eq == std::string::npos; ++i) {
                if (body[i] == '"') quoted = !quoted;
                if (body[i] == '=' && !quoted) eq = i;
            }
            std::string unknown;
            if (eq != std::string::npos) {
                if (!substitute(trim(body.substr(0, eq)), strings, &parsed.key, &unknown)) {
                    *error = lineError(line.number, "unknown string " + unknown);
                    return false;
                }
                body = body.substr(eq + 1);
            }
            // The fields are split before the strings go in; the other way round, a company name
            // such as "A, B" would become two fields.
            parsed.values = splitFields(body);
            // A string stands for one whole field, commas and all.
            for (std::string& field : parsed.values) {
                // The values in [Strings] stay as written, so a percent sign in one is not taken
                // for an unknown token.
                if (name == "strings") break;
                std::string substituted;
                if (!substitute(field, strings, &substituted, &unknown)) {
                    *error = lineError(line.number, "unknown string " + unknown);
                    return false;
                }
                field = substituted;
            }
            // One parsed line is added for each raw line, in the same order. The index of a line
            // is therefore the same in both lists, which the line numbers of the manufacturer and
            // model errors depend on.
            lines.push_back(std::move(parsed));
        }
    }

    // The first line with the key wins, in any case; null when there is none.
    auto value = [](const std::vector<InfLine>& lines, const std::string& key) -> const InfLine* {
        for (const InfLine& line : lines) {
            if (lower(line.key) == lower(key)) return &line;
        }
        return nullptr;
    };
    // Only for messages: it searches the raw lines, which carry the numbers the parsed ones lack.
    auto lineOf = [&](const std::string& section, const std::string& key) -> size_t {
        for (const RawLine& line : raw[section]) {
            if (lower(trim(line.text.substr(0, line.text.find('=')))) == lower(key)) return line.number;
        }
        return 0;
    };

    // Not null: [Version] was found in the raw lines, and the second pass made an entry for each
    // of those sections.
    const std::vector<InfLine>& version = *inf->section("version");
    const InfLine* signature = value(version, "Signature");
    inf->signature = signature ? signature->values[0] : "";
    std::string sig = lower(inf->signature);
    if (sig != "$windows nt$" && sig != "$chicago$") {
        *error = signature ? lineError(lineOf("version", "Signature"), "unknown signature " + inf->signature)
                           : "no Signature in [Version]";
        return false;
    }
    // These four are optional; a missing one keeps the value a fresh InfFile has.
    if (const InfLine* l = value(version, "Class")) inf->className = l->values[0];
    if (const InfLine* l = value(version, "ClassGuid")) inf->classGuid = l->values[0];
    if (const InfLine* l = value(version, "Provider")) inf->provider = l->values[0];
    if (const InfLine* l = value(version, "CatalogFile")) inf->catalogFile = l->values[0];
    const InfLine* driverVer = value(version, "DriverVer");
    if (!driverVer) {
        *error = "no DriverVer in [Version]";
        return false;
    }
    std::optional<uint64_t> date = infDateToFileTime(driverVer->values[0]);
    // The version is parsed only when a second field exists; the test below also refuses a third
    // field.
    std::optional<uint64_t> number64 =
        driverVer->values.size() >= 2 ? infVersionToNumber(driverVer->values[1]) : std::optional<uint64_t>();
    if (!date || !number64 || driverVer->values.size() != 2) {
        *error = lineError(lineOf("version", "DriverVer"), "DriverVer is not \"mm/dd/yyyy,a.b.c.d\"");
        return false;
    }
    // Put together from the fields, so blanks around the comma disappear: "07/14/2009,
    // 6.1.7600.16385" is stored without the space.
    inf->driverVer = driverVer->values[0] + "," + driverVer->values[1];
    inf->driverDate = *date;
    inf->driverVersion = *number64;

    const std::vector<InfLine>* manufacturer = inf->section("Manufacturer");
    if (!manufacturer) {
        *error = "no [Manufacturer] section";
        return false;
    }
    for (size_t m = 0; m < manufacturer->size(); ++m) {
        const InfLine& maker = (*manufacturer)[m];
        const size_t makerLine = raw["manufacturer"][m].number;
        if (maker.values.empty() || maker.values[0].empty()) {
            *error = lineError(makerLine, "a manufacturer without its models section");
            return false;
        }
        std::string models = maker.values[0];
        // The first field is the base name and the rest are decorations. "Acme, NTx86, NTamd64"
        // leads to [Acme.NTx86]; when ntx86 is not listed, the plain [Acme] is used.
        for (size_t d = 1; d < maker.values.size(); ++d) {
            if (lower(maker.values[d]) == kDecoration) models = maker.values[0] + "." + maker.values[d];
        }
        const std::vector<InfLine>* modelLines = inf->section(models);
        if (!modelLines) {
            *error = lineError(makerLine, "no models section [" + models + "]");
            return false;
        }
        for (size_t i = 0; i < modelLines->size(); ++i) {
            const InfLine& line = (*modelLines)[i];
            const size_t modelLine = raw[lower(models)][i].number;
            if (line.values.size() < 2 || line.values[0].empty() || line.values[1].empty()) {
                *error = lineError(modelLine, "a model without an install section and a device id");
                return false;
            }
            InfModel model;
            model.description = line.key;
            model.installSection = line.values[0];
            // The ids keep the order of the line, and empty fields among the later ones are
            // skipped.
            for (size_t v = 1; v < line.values.size(); ++v) {
                if (!line.values[v].empty()) model.deviceIds.push_back(line.values[v]);
            }
            // The decorated install section is the one used when there is one.
            std::string install = model.installSection;
            // The more specific name is tried first: for "Inst", [Inst.ntx86] is preferred to
            // [Inst.nt], and plain [Inst] remains when neither exists. The model itself keeps the
            // undecorated name.
            for (const std::string& decorated : {install + "." + kDecoration, install + ".nt"}) {
                if (inf->section(decorated)) {
                    install = decorated;
                    break;
                }
            }
            if (!inf->section(install)) {
                *error = lineError(modelLine, "no install section [" + install + "]");
                return false;
            }
            // The suffix goes on the section actually chosen, so [Inst.ntx86] takes its services
            // from [Inst.ntx86.Services]. A driver without that section is accepted and adds no
            // service.
            if (const std::vector<InfLine>* services = inf->section(install + ".Services")) {
                for (const InfLine& add : *services) {
                    if (lower(add.key) != "addservice") continue;
                    // The flags field must be present, but its value is not kept.
                    if (add.values.size() < 3 || add.values[0].empty()) {
                        *error = "[" + install + ".Services]: AddService needs a name, flags and a section";
                        return false;
                    }
                    const std::vector<InfLine>* section = inf->section(add.values[2]);
                    if (!section) {
                        *error = "[" + install + ".Services]: no service section [" + add.values[2] + "]";
                        return false;
                    }
                    InfService service;
                    service.name = add.values[0];
                    const InfLine* binary = value(*section, "ServiceBinary");
                    std::string path = binary ? binary->values[0] : "";
                    // Only the file name is kept: "%12%\disk.sys", whose number token substitute()
                    // left alone, gives "disk.sys". Either kind of slash separates.
                    size_t slash = path.find_last_of("\\/");
                    service.binaryName = slash == std::string::npos ? path : path.substr(slash + 1);
                    // A path that ends in a slash leaves an empty name, and "." and ".." name
                    // folders, so none of them can stand for a binary.
                    if (service.binaryName.empty() || service.binaryName == "." || service.binaryName == "..") {
                        *error = "[" + add.values[2] + "]: no ServiceBinary";
                        return false;
                    }
                    const InfLine* start = value(*section, "StartType");
                    const InfLine* errorControl = value(*section, "ErrorControl");
                    // A key that is absent leaves the default of InfService; one that is present
                    // must parse, and parseNumber then writes straight into the service.
                    if ((start && !parseNumber(start->values[0], &service.startType)) ||
                        (errorControl && !parseNumber(errorControl->values[0], &service.errorControl))) {
                        *error = "[" + add.values[2] + "]: StartType and ErrorControl are numbers";
                        return false;
                    }
                    if (const InfLine* group = value(*section, "LoadOrderGroup")) service.loadOrderGroup = group->values[0];
                    // Models often share an install section, so the same service turns up once per
                    // model. The first entry of a name is kept, whatever its case.
                    bool known = false;
                    for (const InfService& s : inf->services) known = known || lower(s.name) == lower(service.name);
                    if (!known) inf->services.push_back(service);
                }
            }
            inf->models.push_back(std::move(model));
        }
    }
    // Models stand in file order. A [Manufacturer] section without lines also ends here, with an
    // empty list.
    return true;
}

}  // namespace platform
