kq_class := SHARED_LIBRARIES
include build/core/shared_library_internal.mk
include build/core/record.mk
