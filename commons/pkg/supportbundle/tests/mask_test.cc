/*
 * Tests that MaskSecrets rewrites a parsed JSON tree in place and that MaskUrlCredentials rewrites
 * the credential part of URLs, each checked against literal expected output.
 */
#include "commons/pkg/supportbundle/mask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ov::supportbundle {
namespace {

TEST(MaskTest, SecretKeysAreMaskedWhateverTheValue) {
  auto tree = nlohmann::json::parse(R"({
    "db": {"password": "pw", "dbPassword": "x", "user": "u", "port": 5432,
           "url": "postgres://u:secret@db:5432/x"},
    "list": [{"password": "in-list"}, "https://token@host/p", "plain"],
    "passwords": ["a", "b"],
    "tokenPassword": 7,
    "apiKey": true,
    "clientSecret": {"nested": "x"},
    "accessToken": ["t1"],
    "MasterKEY": "k",
    "joinKeyFile": "/path",
    "keys": "visible",
    "emptySecret": "",
    "nullToken": null
  })");
  MaskSecrets(tree);
  // Values under secret-like keys become the mask string whatever their type, while keys like
  // passwords, keys and joinKeyFile, empty strings and nulls stay as they were.
  auto want = nlohmann::json::parse(R"({
    "db": {"password": "*****", "dbPassword": "*****", "user": "u", "port": 5432,
           "url": "postgres://u:*****@db:5432/x"},
    "list": [{"password": "*****"}, "https://*****@host/p", "plain"],
    "passwords": ["a", "b"],
    "tokenPassword": "*****",
    "apiKey": "*****",
    "clientSecret": "*****",
    "accessToken": "*****",
    "MasterKEY": "*****",
    "joinKeyFile": "/path",
    "keys": "visible",
    "emptySecret": "",
    "nullToken": null
  })");
  EXPECT_EQ(tree, want) << tree.dump(2);
}

TEST(MaskTest, UrlCredentials) {
  // Only the password after "user:" or a lone userinfo before "@" is masked; an "@" after the
  // path, an empty password and text without a URL stay unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://user:pw@db:5432/x", "postgres://user:*****@db:5432/x"},
      {"https://ghp_abc@github.com/o/r", "https://*****@github.com/o/r"},
      {"jdbc:mysql://a:b@h/d?x=@y", "jdbc:mysql://a:*****@h/d?x=@y"},
      {"a=http://u:p@h1,http://h2", "a=http://u:*****@h1,http://h2"},
      {"http://host:8080/path@x", "http://host:8080/path@x"},
      {"no url here", "no url here"},
      {"http://u:@h", "http://u:@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlCredentials(in), want) << in;
}

}  // namespace
}  // namespace ov::supportbundle
