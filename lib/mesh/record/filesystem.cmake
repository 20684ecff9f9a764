# Filesystem protocol types and the sealed request envelope.
qtb_library(qtb_filesystem
  SOURCES filesystem_types.cc filesystem_transport.cc
  DEPS qtb_record)

qtb_test(filesystem_types_test
  SOURCES filesystem_types_test.cc filesystem_transport_test.cc
  DEPS qtb_filesystem
  LABELS filesystem fstypes)
