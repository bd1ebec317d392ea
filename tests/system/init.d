#!/bin/sh
# A camera service's init script (installed under each service's name): logs
# its call.
echo "${0##*/} $*" >>/run/calls.log
