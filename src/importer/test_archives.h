// For tests: archives built at test time by Python's zipfile and tarfile
// and by bsdtar, and a file tree to import them into.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "files/test_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::importer::testing {

// Runs a Python script whose first argument is the path to write; gives
// the file's bytes.
inline std::string BuildWithPython(const std::filesystem::path& dir, const std::string& script) {
  const auto code = dir / "build.py";
  const auto out = dir / "archive.out";
  testutil::WriteFile(code, "import sys, os, io, struct, zipfile, tarfile, gzip\nout = sys.argv[1]\n" + script);
  const std::string command = "python3 '" + code.string() + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "python3 failed:\n" << script;
  std::string bytes = testutil::ReadFile(out);
  std::filesystem::remove(out);
  return bytes;
}

// Fills `tree` (a folder under `dir`) with the files and runs bsdtar with
// `flags` (such as "-czf") in it over the names given.
inline std::string BuildWithBsdtar(const std::filesystem::path& dir, const std::string& flags,
                                   const std::string& names) {
  const auto out = dir / "archive.tar.out";
  const std::string command = "cd '" + (dir / "tree").string() + "' && bsdtar " + flags + " '" + out.string() + "' " + names;
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "bsdtar failed: " << command;
  std::string bytes = testutil::ReadFile(out);
  std::filesystem::remove(out);
  return bytes;
}

#define SKIP_WITHOUT_ARCHIVERS() \
  SKIP_WITHOUT("python3");       \
  SKIP_WITHOUT("bsdtar")

}  // namespace tallowmere::importer::testing
