// Shared untyped references: the deleter runs once, when the last holder goes.
#include <void_ref_ptr.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The deleter receives just the pointer, so its calls are counted here; SetUp sets the count back
// to 0 for each test.
int deletions = 0;

void DeleteInt(void *p)
{
    ++deletions;
    delete static_cast<int *>(p);
}

class VoidRefPtr : public ::testing::Test
{
  protected:
    void SetUp() override { deletions = 0; }
};

}  // namespace

TEST_F(VoidRefPtr, DeleterRunsOnceAcrossCopiesAndAssignments)
{
    {
        void_ref_ptr a(new int(5), DeleteInt);
        EXPECT_EQ(a.RefCount(), 1);
        EXPECT_EQ(*static_cast<int *>(*a), 5);
        {
            void_ref_ptr b(a);
            void_ref_ptr c;
            c = b;
            EXPECT_EQ(a.RefCount(), 3);
            // Ten copies on top of a, b and c make 13 holders; leaving the inner scope drops
            // twelve of them.
            std::vector<void_ref_ptr> many(10, c);
            EXPECT_EQ(a.RefCount(), 13);
        }
        EXPECT_EQ(a.RefCount(), 1);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST_F(VoidRefPtr, SelfAndSameObjectAssignment)
{
    void_ref_ptr a(new int(1), DeleteInt);
    void_ref_ptr &alias = a;
    // With a single holder, releasing before taking the new reference would delete the int and
    // leave a dangling.
    a = alias;
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_FALSE(a.IsNull());

    void_ref_ptr b(a);
    a = b;  // both hold the same object already
    EXPECT_EQ(a.RefCount(), 2);
    EXPECT_EQ(deletions, 0);

    // b still holds the object, so the count of deletions stays 0 until b is replaced too.
    a = void_ref_ptr();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(a.RefCount(), 0);
    EXPECT_EQ(deletions, 0);
    b = void_ref_ptr();  // the last holder lets go
    EXPECT_EQ(deletions, 1);
}

TEST_F(VoidRefPtr, ReplacingReleasesTheOldObject)
{
    void_ref_ptr a(new int(1), DeleteInt);
    a = void_ref_ptr(new int(2), DeleteInt);
    // Checked while a still holds the second int, so this one deletion is the first int's.
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(*static_cast<int *>(a.Get()), 2);
}

TEST_F(VoidRefPtr, NullHoldsNothing)
{
    {
        // A null pointer gets no count even with a deleter given, and the deleter is not run for
        // it at the end of the scope.
        void_ref_ptr none(nullptr, DeleteInt);
        EXPECT_TRUE(none.IsNull());
        EXPECT_EQ(none.RefCount(), 0);
        void_ref_ptr copy(none);
        void_ref_ptr other(new int(4), DeleteInt);
        other = copy;
        EXPECT_TRUE(other.IsNull());
        // This deletion is the int 4, released when other took over the null reference.
        EXPECT_EQ(deletions, 1);
    }
    EXPECT_EQ(deletions, 1);
}
