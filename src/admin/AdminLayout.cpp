#include "admin/AdminLayout.h"

#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <map>
#include <utility>
#include <vector>

namespace {

bool isObject(const wxXmlNode* node)
{
    return node->GetType() == wxXML_ELEMENT_NODE && (node->GetName() == "object" || node->GetName() == "object_ref");
}

// Walks the layout as the toolkit would build it, a reference standing (one level down) for
// what it names: every object or reference of that name, as more than one may carry it and the
// toolkit takes the first it finds. It stops at the first rule broken; a reference that loops
// runs into the depth bound, and one that doubles up at every step into the element bound.
class LayoutMeasure {
public:
    explicit LayoutMeasure(const wxXmlNode* root)
    {
        std::vector<const wxXmlNode*> pending{root};
        while (!pending.empty()) {
            const wxXmlNode* node = pending.back();
            pending.pop_back();
            wxString name;
            if (isObject(node) && node->GetAttribute("name", &name))
                named_[name].push_back(node);
            for (const wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext())
                if (child->GetType() == wxXML_ELEMENT_NODE) pending.push_back(child);
        }
    }

    bool measure(const wxXmlNode* node, int depth)
    {
        if (depth > AdminLayout::kMaxDepth) return fail(wxString::Format("it nests elements more than %d deep", AdminLayout::kMaxDepth));
        if (++elements_ > AdminLayout::kMaxElements)
            return fail(wxString::Format("it comes to more than %ld elements", AdminLayout::kMaxElements));
        wxString value;
        if (node->GetAttribute("subclass", &value))
            return fail(wxString::Format("it names a class of its own (\"%s\") for an object", value));
        if (node->GetName() == "object_ref" && node->GetAttribute("ref", &value)) {
            const auto found = named_.find(value);
            if (found != named_.end())
                for (const wxXmlNode* target : found->second)
                    if (!measure(target, depth + 1)) return false;
        }
        return measureChildren(node, depth);
    }

    const wxString& reason() const { return reason_; }

private:
    bool measureChildren(const wxXmlNode* node, int depth)
    {
        for (const wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext())
            if (child->GetType() == wxXML_ELEMENT_NODE && !measure(child, depth + 1)) return false;
        return true;
    }

    bool fail(const wxString& reason)
    {
        reason_ = reason;
        return false;
    }

    std::map<wxString, std::vector<const wxXmlNode*>> named_;
    long elements_ = 0;
    wxString reason_;
};

// The depth of the deepest element, without recursion: the measure recurses, so it may only
// start on a document it cannot run deep in.
int deepestElement(const wxXmlNode* root)
{
    int deepest = 0;
    std::vector<std::pair<const wxXmlNode*, int>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > deepest) deepest = depth;
        if (depth > AdminLayout::kMaxDepth) break;
        for (const wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext())
            if (child->GetType() == wxXML_ELEMENT_NODE) pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

}  // namespace

std::unique_ptr<wxXmlDocument> AdminLayout::read(const wxString& text, wxString* reason)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    wxMemoryInputStream stream(utf8.data(), utf8.length());
    auto document = std::make_unique<wxXmlDocument>();
    if (text.empty() || !document->Load(stream, "UTF-8") || document->GetRoot() == nullptr) {
        *reason = kNotXml;
        release(std::move(document));
        return nullptr;
    }
    bool usable = deepestElement(document->GetRoot()) <= kMaxDepth;
    if (!usable) {
        *reason = wxString::Format("it nests elements more than %d deep", kMaxDepth);
    } else {
        LayoutMeasure measure(document->GetRoot());
        usable = measure.measure(document->GetRoot(), 1);
        if (!usable) *reason = measure.reason();
    }
    if (usable) return document;
    release(std::move(document));
    return nullptr;
}

void AdminLayout::release(std::unique_ptr<wxXmlDocument> document)
{
    if (document == nullptr) return;
    std::vector<wxXmlNode*> pending;
    if (wxXmlNode* root = document->DetachRoot()) pending.push_back(root);
    while (!pending.empty()) {
        wxXmlNode* node = pending.back();
        pending.pop_back();
        while (wxXmlNode* child = node->GetChildren()) {
            node->RemoveChild(child);
            pending.push_back(child);
        }
        delete node;
    }
}
