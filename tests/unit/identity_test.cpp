// The identity of a command file: what tells a new file on a reused inode
// from the old one, and a rewrite of a file from a new file.
#include "commands/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

FileIdentity base() {
    FileIdentity id{};
    id.device = 2049;
    id.inode = 1234;
    id.hasBirth = true;
    id.birth = {1700000000, 100};
    id.hasGeneration = true;
    id.generation = 77;
    id.modified = {1700000000, 200};
    id.size = 6;
    id.mode = 0100644;
    return id;
}

struct IdentityCase {
    const char* what;
    void (*change)(FileIdentity&);
    bool sameFile;
    bool sameVersion;
};

TEST(Identity, TellsFilesAndVersionsApart) {
    const IdentityCase cases[] = {
        {"unchanged", [](FileIdentity&) {}, true, true},
        {"rewritten in place", [](FileIdentity& i) { i.modified.ns += 1; }, true, false},
        {"grown", [](FileIdentity& i) { i.size += 1; }, true, false},
        {"another inode", [](FileIdentity& i) { i.inode += 1; }, false, false},
        {"another device", [](FileIdentity& i) { i.device += 1; }, false, false},
        {"reused inode, new birth", [](FileIdentity& i) { i.birth.ns += 4000000; }, false, false},
        // ext4's coarse birth clock: the same birth, a new generation.
        {"reused inode, same birth, new generation", [](FileIdentity& i) { i.generation += 1; },
         false, false},
        {"no generation known, same birth",
         [](FileIdentity& i) {
             i.hasGeneration = false;
             i.modified.ns += 1;
         },
         true, false},
        // Neither known: a changed modification time may be a new file.
        {"neither known, rewritten",
         [](FileIdentity& i) {
             i.hasBirth = false;
             i.hasGeneration = false;
             i.modified.ns += 1;
         },
         false, false},
        {"neither known, unchanged",
         [](FileIdentity& i) {
             i.hasBirth = false;
             i.hasGeneration = false;
         },
         true, true},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.what);
        FileIdentity other = base();
        c.change(other);
        EXPECT_EQ(sameFile(base(), other), c.sameFile);
        EXPECT_EQ(sameFile(other, base()), c.sameFile);
        EXPECT_EQ(sameVersion(base(), other), c.sameVersion);
    }
}

class IdentityOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cablerig-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/CablerigCommands.txt";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    FileIdentity create(const char* bytes) const {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes, std::string(bytes).size()),
                  static_cast<ssize_t>(std::string(bytes).size()));
        FileIdentity id{};
        EXPECT_TRUE(identityOfDescriptor(fd, id));
        close(fd);
        return id;
    }
    std::string dir, path;
};

TEST_F(IdentityOnDisk, ANewFileOnTheReusedInodeIsAnotherFile) {
    const FileIdentity first = create("X,100\r");
    // ext4 hands the freed inode to the next file at once; try a few times
    // on file systems that do so less eagerly.
    FileIdentity second{};
    bool reused = false;
    for (int i = 0; i < 100 && !reused; ++i) {
        unlink(path.c_str());
        second = create("X,100\r");
        reused = second.inode == first.inode;
    }
    if (!reused) GTEST_SKIP() << "this file system did not reuse the inode";
    EXPECT_FALSE(sameFile(first, second));
    FileIdentity named{};
    ASSERT_TRUE(identityOfName(path.c_str(), named));
    EXPECT_EQ(named.inode, second.inode);
}

TEST_F(IdentityOnDisk, ARewriteInPlaceIsTheSameFileInAnotherVersion) {
    const FileIdentity first = create("X,100\r");
    const FileIdentity again = create("Y,-5\r");  // O_TRUNC: the same inode
    if (first.hasBirth || first.hasGeneration) {
        EXPECT_TRUE(sameFile(first, again));
    }
    EXPECT_FALSE(sameVersion(first, again));
}

}  // namespace
