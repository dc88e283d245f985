kq_class := SHARED_LIBRARIES
include build/core/record.mk
