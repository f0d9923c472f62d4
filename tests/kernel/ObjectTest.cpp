/*
 * Checks the lifetime rules of the object tree and of two kinds of object built on it, memory
 * blocks and collections. Creation gives one reference, which deleteObject gives up; the cleanup
 * callback runs at the delete, the destroy callback when the last reference is gone. Children,
 * extra references and collections can hold an object past its delete, so the tests log or count
 * the callbacks to see when it really ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/Collection.h"
#include "platform/kernel/Memory.h"
#include "platform/kernel/Object.h"

using namespace kernel;

namespace {

struct LOGIN_CONTEXT {
    uint32_t id;
    uint8_t flag;
};
struct OTHER_CONTEXT {
    uint64_t value;
};

// Records the order in which callbacks run.
struct CallbackLog {
    std::vector<std::string> lines;
    // The callbacks capture this, so the log has to outlive every object made with these
    // attributes. A null parent makes a root.
    ObjectAttributes attributes(Object* parent, const std::string& name)
    {
        ObjectAttributes a;
        a.parent = parent;
        a.cleanup = [this, name](Object*) { lines.push_back("cleanup " + name); };
        a.destroy = [this, name](Object*) { lines.push_back("destroy " + name); };
        return a;
    }
};

}  // namespace

TEST(ObjectTree, DeletingAParentDeletesItsChildrenFirstAndDestroysOnLastReference)
{
    CallbackLog log;
    Object* root = nullptr;
    ASSERT_EQ(Object::create(log.attributes(nullptr, "root"), &root), kStatusSuccess);
    Object* a = nullptr;
    Object* b = nullptr;
    Object* grandchild = nullptr;
    ASSERT_EQ(Object::create(log.attributes(root, "a"), &a), kStatusSuccess);
    ASSERT_EQ(Object::create(log.attributes(root, "b"), &b), kStatusSuccess);
    ASSERT_EQ(Object::create(log.attributes(a, "a.1"), &grandchild), kStatusSuccess);
    EXPECT_EQ(grandchild->parent(), a);

    root->deleteObject();
    // Last created first, each child's own children before it, the parent's cleanup last;
    // memory goes when the last child has let go of its parent.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"cleanup b", "destroy b", "cleanup a.1", "destroy a.1",
                                                   "cleanup a", "destroy a", "cleanup root", "destroy root"}));
}

TEST(ObjectTree, ReferenceKeepsADeletedObjectAndItsContextReadable)
{
    CallbackLog log;
    Object* object = nullptr;
    ASSERT_EQ(Object::create(log.attributes(nullptr, "o").addContext<LOGIN_CONTEXT>(), &object), kStatusSuccess);
    object->context<LOGIN_CONTEXT>()->id = 7;
    // Without this reference the delete would end the object, and the reads after it would touch
    // freed memory.
    object->reference();
    object->deleteObject();
    object->deleteObject();  // a second delete is harmless
    EXPECT_EQ(log.lines, (std::vector<std::string>{"cleanup o"}));
    EXPECT_TRUE(object->isDeleted());
    EXPECT_EQ(object->context<LOGIN_CONTEXT>()->id, 7u);
    object->dereference();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"cleanup o", "destroy o"}));
}

TEST(ObjectTree, ChildOfADeletedParentIsRefused)
{
    Object* parent = nullptr;
    ASSERT_EQ(Object::create({}, &parent), kStatusSuccess);
    // Keeps the deleted parent's memory valid while create() looks at it and refuses.
    parent->reference();
    parent->deleteObject();
    ObjectAttributes attributes;
    attributes.parent = parent;
    Object* child = nullptr;
    EXPECT_EQ(Object::create(attributes, &child), kStatusDeletePending);
    EXPECT_EQ(child, nullptr);
    parent->dereference();
}

TEST(ObjectTree, ContextsAreTypedZeroedAndAttachedOncePerType)
{
    Object* object = nullptr;
    ASSERT_EQ(Object::create(ObjectAttributes().addContext<LOGIN_CONTEXT>(), &object), kStatusSuccess);
    LOGIN_CONTEXT* login = object->context<LOGIN_CONTEXT>();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->id, 0u);
    EXPECT_EQ(login->flag, 0u);
    // A type that was never attached gives null, so a caller can't read one type's context as
    // another.
    EXPECT_EQ(object->context<OTHER_CONTEXT>(), nullptr);
    OTHER_CONTEXT* other = object->attachContext<OTHER_CONTEXT>();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->value, 0u);
    // Attaching a type that is already there returns the existing context, not a second zeroed
    // one, so what it holds is kept.
    EXPECT_EQ(object->attachContext<OTHER_CONTEXT>(), other);
    EXPECT_EQ(object->attachContext<LOGIN_CONTEXT>(), login);
    object->deleteObject();
}

TEST(MemoryObject, IsZeroedAndBoundsEveryCopy)
{
    Memory* memory = nullptr;
    ASSERT_EQ(Memory::create(16, {}, &memory), kStatusSuccess);
    ASSERT_EQ(memory->size(), 16u);
    const auto* bytes = static_cast<const uint8_t*>(memory->buffer());
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        size_t offset;
        size_t length;
        NtStatus expected;
    };
    // The block has 16 bytes: 8+8 ends exactly at 16 and fits, 9+8 ends at 17 and does not. An
    // offset of 17 is refused even for no bytes. SIZE_MAX+2 wraps round to 1, so a check that
    // simply adds offset and length would let it through.
    for (const Case& c : {Case{0, 8, kStatusSuccess}, Case{8, 8, kStatusSuccess}, Case{9, 8, kStatusBufferTooSmall},
                          Case{17, 0, kStatusBufferTooSmall}, Case{SIZE_MAX, 2, kStatusBufferTooSmall}}) {
        EXPECT_EQ(memory->copyFromBuffer(c.offset, data, c.length), c.expected) << c.offset << "+" << c.length;
        uint8_t out[8];
        EXPECT_EQ(memory->copyToBuffer(c.offset, out, c.length), c.expected) << c.offset << "+" << c.length;
    }
    // The copy to offset 8 put data[7], which is 8, in the last byte, and the refused copies left
    // it alone.
    EXPECT_EQ(bytes[15], 8);
    memory->deleteObject();
}

TEST(MemoryObject, SharedBlobLivesUntilItsLastHolderLetsGo)
{
    int destroyed = 0;
    ObjectAttributes attributes;
    attributes.destroy = [&](Object*) { ++destroyed; };
    Memory* blob = nullptr;
    ASSERT_EQ(Memory::create(65553, attributes, &blob), kStatusSuccess);
    blob->reference();  // a second description copy shares it
    blob->deleteObject();
    EXPECT_EQ(destroyed, 0);
    // Index 65552 is the last of 65553 bytes; the whole block stays writable after the delete
    // while a reference is left.
    static_cast<uint8_t*>(blob->buffer())[65552] = 1;
    blob->dereference();
    EXPECT_EQ(destroyed, 1);
}

TEST(CollectionObject, KeepsOrderAndHoldsItsItems)
{
    Collection* collection = nullptr;
    ASSERT_EQ(Collection::create({}, &collection), kStatusSuccess);
    int destroyed = 0;
    ObjectAttributes itemAttributes;
    itemAttributes.destroy = [&](Object*) { ++destroyed; };
    Memory* items[3];
    for (auto& item : items) {
        ASSERT_EQ(Memory::create(4, itemAttributes, &item), kStatusSuccess);
        ASSERT_EQ(collection->add(item), kStatusSuccess);
    }
    // An item can be in a collection once. The refused add leaves the count at 3.
    EXPECT_EQ(collection->add(items[0]), kStatusInvalidParameter);
    EXPECT_EQ(collection->count(), 3u);
    EXPECT_EQ(collection->firstItem(), items[0]);
    EXPECT_EQ(collection->lastItem(), items[2]);
    EXPECT_EQ(collection->item(3), nullptr);

    items[1]->deleteObject();  // still held by the collection
    EXPECT_EQ(destroyed, 0);
    // The delete already gave up the creation reference, so the collection's was the last one and
    // removing the item destroys it.
    collection->remove(items[1]);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(collection->item(1), items[2]);
    // items[0] leaves the collection but still has its creation reference, so it lives until its
    // own delete below.
    collection->removeAt(0);
    EXPECT_EQ(collection->count(), 1u);

    items[0]->deleteObject();
    items[2]->deleteObject();
    // items[0] was the second to go. items[2] is still in the collection and goes with it, which
    // makes three.
    EXPECT_EQ(destroyed, 2);
    collection->deleteObject();
    EXPECT_EQ(destroyed, 3);
}
