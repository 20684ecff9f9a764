# Records, capabilities, space keys and record validation.
qtb_library(qtb_record
  SOURCES record.cc key.cc validate.cc authority.cc
  DEPS qtb_crypto qtb_meshnet Boost::url)

qtb_test(record_test
  SOURCES record_test.cc
  DEPS qtb_record
  LABELS records)

qtb_test(key_test
  SOURCES key_test.cc
  DEPS qtb_record
  LABELS records)

qtb_test(validate_test
  SOURCES validate_test.cc
  DEPS qtb_record
  LABELS records)

qtb_bench(record_bench
  SOURCES record_bench.cc
  DEPS qtb_record)

qtb_test(golden_test
  SOURCES golden_test.cc
  DEPS qtb_record Boost::json
  LABELS records)

qtb_fuzz(key_fuzz
  SOURCES key_fuzz.cc
  DEPS qtb_record
  CORPUS testdata/key_fuzz)
